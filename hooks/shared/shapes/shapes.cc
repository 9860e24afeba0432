#include "hooks/shared/shapes/shapes.h"

#include <array>
#include <utility>

#include "internal/json/writer.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::shapes {

namespace {

// "tovra: BLOCKED — "
constexpr std::string_view kBanner = "tovra: BLOCKED \xe2\x80\x94 ";
constexpr std::array<std::string_view, 7> kGrantWords{"allow", "approve", "accept", "permit",
                                                      "continue", "true", "proceed"};

std::string Rendered(const Decision& d) { return "Tovra: " + d.Reason(); }

bool Grants(std::string_view word) {
  const std::string w = textfmt::LowerASCII(textfmt::TrimSpace(word));
  for (std::string_view g : kGrantWords) {
    if (g == w) return true;
  }
  return false;
}

// One compact JSON object and a line feed, the members in the given order;
// nullopt when a decision word grants or the encoding fails.
using Member = std::pair<std::string_view, std::string>;
std::optional<std::string> JSONLine(std::initializer_list<Member> members, std::string_view decision_key = {},
                                    std::string_view wrap_key = {}) {
  json::Writer w;
  w.BeginObject();
  if (!wrap_key.empty()) {
    w.Key(wrap_key);
    w.BeginObject();
  }
  for (const auto& [key, value] : members) {
    if (key == decision_key && Grants(value)) return std::nullopt;
    w.StringField(key, value, json::Omit::kEmpty);
  }
  if (!wrap_key.empty()) w.EndObject();
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::nullopt;
  return *text + "\n";
}

Outcome Stdout(std::optional<std::string> line, int code, std::string err = {}) {
  if (!line) return {};
  return {std::move(*line), std::move(err), code};
}

class ClaudeCompat final : public Emitter {
 public:
  bool CanAsk() const override { return true; }
  ID Id() const override { return "claude-compat"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind == Kind::kAsk) {
      return Stdout(JSONLine({{"hookEventName", "PreToolUse"}, {"permissionDecision", "ask"},
                              {"permissionDecisionReason", Rendered(d)}},
                             "permissionDecision", "hookSpecificOutput"),
                    0);
    }
    if (d.kind == Kind::kDeny) return {"", std::string(kBanner) + Rendered(d) + "\n", 2};
    return {};
  }
};

class CursorShape final : public Emitter {
 public:
  bool CanAsk() const override { return true; }
  ID Id() const override { return "cursor"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind == Kind::kAbstain) return {};
    const std::string word = d.kind == Kind::kAsk ? "ask" : "deny";
    return Stdout(JSONLine({{"permission", word}, {"user_message", Rendered(d)}}, "permission"), 0);
  }
};

class GeminiShape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "gemini"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind != Kind::kDeny) return {};
    return Stdout(JSONLine({{"decision", "deny"}, {"reason", Rendered(d)}}, "decision"), 0);
  }
};

class Exit2Shape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "exit2"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind != Kind::kDeny) return {};
    return {"", Rendered(d) + "\n", 2};
  }
};

class InProcessShape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "in-process"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind == Kind::kAbstain) return {};
    return {"",
            "tovra: this harness decides in-process; the tovra-hook cannot refuse here. Install the plugin instead. "
            "Decision was: " +
                std::string(KindString(d.kind)) + "\n",
            0};
  }
};

class CopilotJSONShape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "copilot-json"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind != Kind::kDeny) return {};
    return Stdout(JSONLine({{"permissionDecision", "deny"}, {"permissionDecisionReason", Rendered(d)}},
                           "permissionDecision"),
                  2, std::string(kBanner) + Rendered(d) + "\n");
  }
};

class GooseShape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "goose-block"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind != Kind::kDeny) return {};
    return Stdout(JSONLine({{"decision", "block"}, {"reason", Rendered(d)}}, "decision"), 2, Rendered(d) + "\n");
  }
};

class ClineShape final : public Emitter {
 public:
  bool CanAsk() const override { return false; }
  ID Id() const override { return "cline-cancel"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind != Kind::kDeny) return {};
    json::Writer w;
    w.BeginObject();
    w.BoolField("cancel", true);
    w.StringField("errorMessage", Rendered(d), json::Omit::kEmpty);
    w.EndObject();
    auto text = w.Finish();
    if (!text) return {};
    return {*text + "\n", "", 0};
  }
};

class JunieShape final : public Emitter {
 public:
  bool CanAsk() const override { return true; }
  ID Id() const override { return "junie-block"; }
  Outcome Emit(const Decision& d) const override {
    if (d.kind == Kind::kAbstain) return {};
    const std::string word = d.kind == Kind::kAsk ? "ask" : "block";
    return Stdout(JSONLine({{"decision", word}, {"additionalContext", Rendered(d)}}, "decision"), 0);
  }
};

const ClaudeCompat kClaudeCompat;
const CursorShape kCursor;
const GeminiShape kGemini;
const Exit2Shape kExit2;
const InProcessShape kInProcess;
const CopilotJSONShape kCopilotJSON;
const GooseShape kGoose;
const ClineShape kCline;
const JunieShape kJunie;

constexpr std::array<const Emitter*, 9> kRegistry{&kClaudeCompat, &kCursor, &kGemini, &kExit2, &kInProcess,
                                                  &kCopilotJSON, &kGoose, &kCline, &kJunie};

}  // namespace

std::string_view KindString(Kind k) {
  switch (k) {
    case Kind::kAsk: return "ask";
    case Kind::kDeny: return "deny";
    default: return "abstain";
  }
}

std::string Decision::Reason() const { return reason.empty() ? std::string(verdict::kDefaultReason) : reason; }

const Emitter* For(ID id) {
  for (const Emitter* e : kRegistry) {
    if (e->Id() == id) return e;
  }
  return nullptr;
}

Decision DecisionFor(manifest::Phase phase, bool carries_decision, const verdict::Verdict& v) {
  if (phase != manifest::Phase::kPre || !carries_decision) return {};
  if (v.ShouldBlock()) return {Kind::kDeny, SanitizeReason(v.Reason())};
  if (v.ShouldAsk()) return {Kind::kAsk, SanitizeReason(v.Reason())};
  return {};
}

Outcome Apply(const Emitter& e, Kind kind, std::string_view reason) {
  if (kind == Kind::kAsk && !e.CanAsk()) return e.Emit(Decision{Kind::kAbstain, ""});
  return e.Emit(Decision{kind, std::string(reason)});
}

}  // namespace tovra::shapes
