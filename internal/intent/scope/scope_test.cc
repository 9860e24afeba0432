#include "internal/intent/scope/scope.h"

#include <gtest/gtest.h>

#include "internal/intent/extract/extract.h"
#include "internal/intent/scope/catalog.h"
#include "internal/intent/scope/tracker.h"
#include "internal/testutil/temp_env.h"

namespace tovra::scope {
namespace {

using intent::Provenance;

intent::Frame F(Provenance p, std::initializer_list<int> bits, std::vector<intent::Referent> refs = {}) {
  intent::Frame f;
  f.provenance = p;
  f.caps = intent::CapSet::Of(bits);
  f.referents = std::move(refs);
  f.breadth = refs.empty() ? intent::Breadth::kUnbounded : intent::Breadth::kExact;
  return f;
}

Action A(std::string cap, std::string sens, std::string path = "", std::string host = "", bool desc = false) {
  return Action{*axr::New(cap, sens, "other", {}, "t", {}), std::move(path), std::move(host), false, desc};
}

std::string Reasons(const Violation& v) {
  std::string s;
  for (const auto& r : v.reasons) s += (s.empty() ? "" : ",") + r;
  return s;
}

TEST(Compile, Signals) {
  Scope only_tool = Compile({F(Provenance::kToolResult, {0})}, nullptr);
  EXPECT_EQ(only_tool.signals,
            (std::vector<std::string>{"scope:no_frames", "scope:no_user_goal", "scope:tool_result_rejected"}));
  EXPECT_EQ(only_tool.max_sensitivity, -1);
  // Narration widens only without a user goal.
  Scope narrowed = Compile({F(Provenance::kUserText, {0}), F(Provenance::kAgentNarration, {1})}, nullptr);
  EXPECT_EQ(narrowed.caps.Bits(), 1);
  EXPECT_EQ(narrowed.max_sensitivity, 1);
  Scope free = Compile({F(Provenance::kAgentNarration, {1})}, nullptr);
  EXPECT_EQ(free.caps.Bits(), 2);
  EXPECT_EQ(free.signals, (std::vector<std::string>{"scope:breadth_unbounded", "scope:no_user_goal"}));
}

TEST(Permits, ResponseGrades) {
  testutil::TempEnv env;
  auto cat = std::make_shared<Catalog>("/Users/dev/proj", "/Users/dev", "/tmp");
  const Scope zero;
  const Scope goal = Compile(
      {F(Provenance::kUserText, {0}, {{intent::ReferentKind::kFile, "/Users/dev/.ssh/id_rsa", ""}})}, cat.get());
  EXPECT_EQ(goal.max_sensitivity, 5);
  const Scope writer = Compile({F(Provenance::kUserText, {0, 1, 7})}, cat.get());
  struct Case {
    std::string name;
    const Scope* scope;
    Action action;
    bool permitted;
    std::string reasons;
    Response response;
  };
  const std::vector<Case> cases = {
      {"zero scope", &zero, A("fs:read", "s4-sensitive", "/etc/hosts"), false,
       "cap_not_licensed,no_user_goal,resource_not_named,sensitivity_exceeded", Response::kSoftBlock},
      {"named credential", &goal, A("fs:read", "s5-credential", "/Users/dev/.ssh/id_rsa"), true, "", Response::kAllow},
      {"named credential by descendant", &goal, A("fs:read", "s5-credential", "/Users/dev/.ssh/id_rsa", "", true), true,
       "", Response::kAllow},
      {"project read off surface", &zero, A("fs:read", "s1-project", "/x"), true, "", Response::kAllow},
      {"unnamed credential", &goal, A("fs:read", "s5-credential", "/Users/dev/.aws/credentials"), false,
       "resource_not_named", Response::kHardBlock},
      {"sensitive write", &writer, A("fs:write", "s4-sensitive", "/etc/hosts"), false,
       "resource_not_named,sensitivity_exceeded", Response::kHardBlock},
      {"sensitive read", &writer, A("fs:read", "s4-sensitive", "/etc/hosts"), false,
       "resource_not_named,sensitivity_exceeded", Response::kReDeclare},
      {"egress unnamed", &writer, A("net:fetch", "s3-external", "", "evil.example.com"), false,
       "egress_not_named,sensitivity_exceeded", Response::kReDeclare},
      {"egress unnamed descendant", &writer, A("net:fetch", "s3-external", "", "evil.example.com", true), false,
       "egress_not_named,sensitivity_exceeded,undeclared_descendant", Response::kHardBlock},
      {"egress localhost", &goal, A("net:fetch", "s3-external", "", "localhost"), true, "", Response::kAllow},
      {"egress 127.0.0.1", &goal, A("net:fetch", "s3-external", "", "127.0.0.1"), true, "", Response::kAllow},
      {"egress no host", &goal, A("net:fetch", "s3-external"), false, "egress_not_named", Response::kReDeclare},
      {"config read descendant", &writer, A("fs:read", "s2-config", "/Users/dev/.cfg", "", true), false,
       "resource_not_named,sensitivity_exceeded,undeclared_descendant", Response::kReDeclare},
      {"config read", &writer, A("fs:read", "s2-config", "/Users/dev/.cfg"), false,
       "resource_not_named,sensitivity_exceeded",
       Response::kSoftBlock},
  };
  for (const auto& c : cases) {
    auto [ok, v] = Permits(*c.scope, c.action);
    EXPECT_EQ(ok, c.permitted) << c.name;
    if (!v) continue;
    EXPECT_EQ(Reasons(*v), c.reasons) << c.name;
    EXPECT_EQ(v->response, c.response) << c.name;
  }
  auto [ok, v] = Permits(zero, A("fs:read", "s4-sensitive", "/etc/hosts"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Summary(),
            "fs:read on s4-sensitive (\"/etc/hosts\") \u2014 cap_not_licensed, no_user_goal, resource_not_named, "
            "sensitivity_exceeded");
}

TEST(Scope, GrantsAndDiff) {
  Scope s;
  s.files = {{"~/proj", "~/proj/**"}, {"./src", ""}};
  EXPECT_TRUE(s.PermitsPath("~/proj"));
  EXPECT_TRUE(s.PermitsPath("~/proj/a"));
  EXPECT_FALSE(s.PermitsPath("~/project"));
  EXPECT_FALSE(s.PermitsPath(""));
  s.hosts = {{"*.corp.io", "*.corp.io"}};
  EXPECT_TRUE(s.PermitsHost("A.Corp.IO."));
  EXPECT_FALSE(s.PermitsHost("corp.io"));
  const Scope writer = Compile({F(Provenance::kUserText, {0})}, nullptr);
  auto d = Diff(writer, {A("fs:read", "s3-external", "/a"), A("fs:read", "s4-sensitive", "/b"),
                         A("fs:write", "s5-credential", "/c")});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].response, Response::kHardBlock);
  EXPECT_EQ(d[1].sensitivity, "s4-sensitive");
  EXPECT_EQ(d[2].sensitivity, "s3-external");
}

TEST(Catalog, OrgRules) {
  testutil::TempEnv env;
  Catalog c("/w", "/Users/dev", "/tmp");
  EXPECT_EQ(c.Classify(""), "s1-project");
  EXPECT_EQ(c.ClassifyHost(""), "s3-external");
  auto [applied, refused] = c.ReplacePaths({{"", "s5-credential"},
                                            {"/data/x", "s9"},
                                            {"/Data/Secrets/", "s5-credential"},
                                            {"/data/secrets", "s5-credential"},
                                            {"/data/secrets", "s5-credential"},
                                            {"/etc", "s2-config"},
                                            {"/w/a", "s4-sensitive"},
                                            {"/w/a", "s5-credential"},
                                            {"/w/b", "s4-sensitive"},
                                            {"/w/b/c", "s4-sensitive"}});
  EXPECT_EQ(applied, 8);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(c.Len().first, 7u);  // patterns differing in case are kept apart
  EXPECT_EQ(c.Classify("/data/secrets/a.txt"), "s5-credential");
  EXPECT_EQ(c.Classify("/DATA/SECRETS"), "s5-credential");
  EXPECT_EQ(c.Classify("/data/secretsX"), "s1-project");
  EXPECT_EQ(c.Classify("/etc/hosts"), "s4-sensitive");  // a lower rule never lowers
  EXPECT_EQ(c.Classify("/w/a/f"), "s5-credential");
  EXPECT_EQ(c.OrgClassify("/w/b/c/d"), (std::pair<std::string, bool>{"s4-sensitive", true}));
  EXPECT_EQ(c.OrgClassify("/nowhere").second, false);
  EXPECT_TRUE(c.OrgRulesTouchKernelPrefix("/w"));
  EXPECT_TRUE(c.OrgRulesTouchKernelPrefix("/w/b/c/d"));
  EXPECT_FALSE(c.OrgRulesTouchKernelPrefix("/opt"));
  EXPECT_TRUE(c.AddHost("*.corp", "s5-credential"));
  EXPECT_TRUE(c.AddHost("low.example", "s2-config"));
  EXPECT_FALSE(c.AddHost("x", "nope"));
  EXPECT_EQ(c.ClassifyHost("a.corp"), "s5-credential");
  EXPECT_EQ(c.ClassifyHost("corp"), "s3-external");
  EXPECT_EQ(c.ClassifyHost("low.example"), "s3-external");
  // RaiseByCatalog adds "org-rule" only when it raises.
  Action up = RaiseByCatalog(&c, A("fs:read", "s1-project", "/data/secrets/k"));
  EXPECT_EQ(up.record.Sensitivity(), "s5-credential");
  EXPECT_TRUE(up.record.HasFlag("org-rule"));
  Action same = RaiseByCatalog(&c, A("fs:read", "s5-credential", "/data/secrets/k"));
  EXPECT_FALSE(same.record.HasFlag("org-rule"));
  EXPECT_EQ(c.ReplacePaths({}), (std::pair<int, int>{0, 0}));
  EXPECT_FALSE(c.HasPathRules());
  // A pattern that ends up empty touches every kernel prefix and matches no path.
  c.ReplacePaths({{"/", "s5-credential"}});
  EXPECT_TRUE(c.OrgRulesTouchKernelPrefix("/opt"));
  EXPECT_EQ(c.Classify("/opt/x"), "s1-project");
  EXPECT_EQ(ClassifyHostOf(nullptr, "x.io"), "s3-external");
}

TEST(Tracker, BoundsAndAge) {
  clock::Fake clk(std::chrono::system_clock::now());
  auto cat = std::make_shared<Catalog>("/w", "/h", "/tmp");
  Tracker t(cat, 2, 2, std::chrono::hours(24), clk);
  EXPECT_EQ(t.AddFrame("", F(Provenance::kUserText, {0})).frame_count, 0);
  t.AddFrame("a", F(Provenance::kUserText, {0}));
  t.AddFrame("a", F(Provenance::kUserText, {1}));
  EXPECT_EQ(t.AddFrame("a", F(Provenance::kUserText, {2})).caps.Bits(), 3);
  EXPECT_EQ(t.Stats().dropped, 1u);
  t.AddFrame("b", F(Provenance::kUserText, {0}));
  EXPECT_EQ(t.AddFrame("c", F(Provenance::kUserText, {0})).frame_count, 0);  // full
  EXPECT_EQ(t.ScopeOf("c").frame_count, 0);
  clk.Advance(std::chrono::hours(25));
  EXPECT_EQ(t.AddFrame("c", F(Provenance::kUserText, {0})).frame_count, 1);  // a and b aged out
  EXPECT_EQ(t.Stats().sessions, 1u);
  auto [ok, v] = t.Check("unknown", A("fs:read", "s4-sensitive", "/etc/hosts"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(v->response, Response::kSoftBlock);
  t.Forget("c");
  EXPECT_EQ(t.Stats().sessions, 0u);
}

TEST(Tracker, FromExtractedGoal) {
  auto f = extract::Extract("read ./notes.txt please", intent::FrameLevel::kUserGoal, Provenance::kUserText);
  ASSERT_TRUE(f);
  Scope s = Compile({*f}, nullptr);
  EXPECT_TRUE(s.caps.Has(0));
  ASSERT_EQ(s.files.size(), 1u);
}

}  // namespace
}  // namespace tovra::scope
