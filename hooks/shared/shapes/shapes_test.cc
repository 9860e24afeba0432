#include "hooks/shared/shapes/shapes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::shapes {
namespace {

using manifest::Phase;

verdict::Verdict V(int version, std::string mode, std::string decision, std::string message = {},
                   std::vector<std::string> reasons = {}) {
  return verdict::Verdict{version, std::move(mode), std::move(decision), std::move(reasons), std::move(message)};
}

const std::string kDefault = "Tovra: action not authorized by the session's compiled intent scope";

TEST(Shapes, DecisionFor) {
  struct Case {
    std::string name;
    Phase phase;
    bool carries;
    verdict::Verdict v;
    Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"deny, default reason", Phase::kPre, true, V(1, "enforce", "deny"), Kind::kDeny,
       "action not authorized by the session's compiled intent scope"},
      {"reasons appended", Phase::kPre, true, V(1, "enforce", "deny", " no rm ", {"a", "b"}), Kind::kDeny,
       "no rm [a, b]"},
      {"reasons already there", Phase::kPre, true, V(1, "enforce", "deny", "no rm: a, b", {"a", "b"}), Kind::kDeny,
       "no rm: a, b"},
      {"ask", Phase::kPre, true, V(1, "enforce", "ask", "sure?"), Kind::kAsk, "sure?"},
      {"post phase", Phase::kPost, true, V(1, "enforce", "deny"), Kind::kAbstain, ""},
      {"no decision carried", Phase::kPre, false, V(1, "enforce", "deny"), Kind::kAbstain, ""},
      {"shadow", Phase::kPre, true, V(1, "shadow", "deny"), Kind::kAbstain, ""},
      {"mode in capitals", Phase::kPre, true, V(1, "ENFORCE", "deny"), Kind::kAbstain, ""},
      {"version 2", Phase::kPre, true, V(2, "enforce", "deny"), Kind::kAbstain, ""},
  };
  for (const Case& c : cases) {
    const Decision d = DecisionFor(c.phase, c.carries, c.v);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

TEST(Shapes, SanitizeReason) {
  struct Case {
    std::string name, in, want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::string tri = "\xcb\x90";
  const std::vector<Case> cases{
      {"one line", "a\nb\tc\x7f", "a" + fffd + "b c" + fffd},
      {"C0 control", "a\x01" "b\x1b" "c", "a" + fffd + "b" + fffd + "c"},
      {"DEL", "a\x7f" "b", "a" + fffd + "b"},
      {"C1 controls", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x80", "a" + fffd + "b" + fffd + "c" + fffd},
      {"NBSP is kept", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"line break before the colon", "tovra\n: x", "tovra" + fffd + ": x"},
      {"tab before the colon", "tovra\t: x", "tovra " + fffd + " x"},
      {"hidden before the colon", "tovra\xe2\x80\xa8: x", "tovra" + fffd + fffd + " x"},
      {"exact spellings", "Tovra: x tovra: y", "Tovra" + tri + " x tovra" + tri + " y"},
      {"other spellings defanged", "TOVRA: x", "TOVRA" + fffd + " x"},
      {"full-width", "\xef\xbd\x94ovra\xef\xbc\x9a x", "\xef\xbd\x94ovra" + fffd + " x"},
      {"bidi override", "a\xe2\x80\xae" "b", "a" + fffd + "b"},
      {"zero width", "a\xe2\x80\x8b" "b", "a" + fffd + "b"},
      {"invalid byte", "a\xff", "a" + fffd},
      {"short", std::string(300, 'x'), std::string(300, 'x')},
      {"cut", std::string(301, 'x'), std::string(300, 'x') + "\xe2\x80\xa6(truncated)"},
      {"cut keeps characters whole", std::string(299, 'x') + "\xc3\xa9", std::string(299, 'x') + "\xe2\x80\xa6(truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeReason(c.in), c.want) << c.name;
}

TEST(Shapes, EveryShape) {
  const std::string r = "Tovra: no <rm> & co";
  const std::string esc = R"(Tovra: no \u003crm\u003e \u0026 co)";
  const std::string banner = "tovra: BLOCKED \xe2\x80\x94 ";
  struct Case {
    std::string shape;
    Outcome ask, deny;
  };
  const std::string notice =
      "tovra: this harness decides in-process; the tovra-hook cannot refuse here. Install the plugin instead. Decision "
      "was: ";
  const std::vector<Case> cases{
      {"claude-compat",
       {R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":")" +
            esc + "\"}}\n",
        "", 0},
       {"", banner + r + "\n", 2}},
      {"cursor", {R"({"permission":"ask","user_message":")" + esc + "\"}\n", "", 0},
       {R"({"permission":"deny","user_message":")" + esc + "\"}\n", "", 0}},
      {"gemini", {}, {R"({"decision":"deny","reason":")" + esc + "\"}\n", "", 0}},
      {"exit2", {}, {"", r + "\n", 2}},
      {"in-process", {}, {"", notice + "deny\n", 0}},
      {"copilot-json", {}, {R"({"permissionDecision":"deny","permissionDecisionReason":")" + esc + "\"}\n", banner + r + "\n", 2}},
      {"goose-block", {}, {R"({"decision":"block","reason":")" + esc + "\"}\n", r + "\n", 2}},
      {"cline-cancel", {}, {R"({"cancel":true,"errorMessage":")" + esc + "\"}\n", "", 0}},
      {"junie-block", {R"({"decision":"ask","additionalContext":")" + esc + "\"}\n", "", 0},
       {R"({"decision":"block","additionalContext":")" + esc + "\"}\n", "", 0}},
  };
  for (const Case& c : cases) {
    const Emitter* e = For(c.shape);
    ASSERT_NE(e, nullptr) << c.shape;
    EXPECT_EQ(e->Id(), c.shape);
    EXPECT_EQ(Apply(*e, Kind::kAsk, "no <rm> & co"), c.ask) << c.shape;
    EXPECT_EQ(Apply(*e, Kind::kDeny, "no <rm> & co"), c.deny) << c.shape;
    EXPECT_EQ(Apply(*e, Kind::kAbstain, "x"), Outcome{}) << c.shape;
  }
  EXPECT_EQ(For("nope"), nullptr);
  EXPECT_EQ(Apply(*For("exit2"), Kind::kDeny, ""), (Outcome{"", kDefault + "\n", 2}));
  EXPECT_EQ(For("in-process")->Emit(Decision{Kind::kAsk, "x"}), (Outcome{"", notice + "ask\n", 0}));
}

}  // namespace
}  // namespace tovra::shapes
