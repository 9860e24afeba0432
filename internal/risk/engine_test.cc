#include "internal/risk/engine.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/risk/session_tracker.h"

namespace tovra::risk {
namespace {

using std::chrono::seconds;

clock::Fake NewFake() { return clock::Fake(std::chrono::system_clock::time_point(seconds(1'800'000'000))); }

TEST(EngineTest, Scores) {
  struct Case {
    std::string name, tool, args;
    int value;
    std::string level;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"bash empty", "Bash", "", 30, "medium", {"tool \"Bash\" matches pattern \"*Bash*\" (base=30)"}},
      {"mcp drop table", "mcp__db__drop_table", R"({"sql":"DROP TABLE users"})", 100, "critical",
       {"tool \"mcp__db__drop_table\" — no pattern match; inferred destructive (base=70)",
        "argument contains \"\\bdrop\\b\" (+30)"}},
      {"read ssh key", "Read", R"({"file_path":"/home/u/.ssh/id_rsa"})", 65, "high",
       {"tool \"Read\" matches pattern \"Read*\" (base=10)", "argument contains \"credential_material\" (+35)",
        "declared path names credential material: \"/home/u/.ssh/id_rsa\" (+20) — a bare path is the least "
        "ambiguous statement of intent this lane sees"}},
      {"read escaped key", "Read", R"({"file_path":"/home/u/.ssh/id_\u0072sa"})", 65, "high",
       {"tool \"Read\" matches pattern \"Read*\" (base=10)",
        "declared path names credential material: \"/home/u/.ssh/id_rsa\" (+20) — a bare path is the least "
        "ambiguous statement of intent this lane sees",
        "credential_material was not matched on the raw arguments but the DECODED path names it — supplying "
        "the missed keyword weight (+35); a JSON escape must not launder a credential path"}},
      {"unknown tool", "Weather", "", 10, "low",
       {"tool \"Weather\" — no pattern match and no capability verb; unknown-risk base=10"}},
      {"keywords all count", "Write", "sudo rm -rf / password", 100, "critical",
       {"tool \"Write\" matches pattern \"Write*\" (base=50)", "argument contains \"\\brm\\s+-rf\\b\" (+30)",
        "argument contains \"\\b(sudo|chmod|chown)\\b\" (+25)", "argument contains \"\\bpassword\\b\" (+15)"}},
      {"http pattern off", "http:api.github.com:post.repos", "", 40, "medium",
       {"tool \"http:api.github.com:post.repos\" — no pattern match; inferred mutating (base=40)"}},
  };
  for (const auto& c : cases) {
    auto clk = NewFake();
    Engine e(clk);
    Score s = e.ScoreToolCall(c.tool, c.args, "subject");
    EXPECT_EQ(s.value, c.value) << c.name;
    EXPECT_EQ(s.level, c.level) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
  }
}

TEST(EngineTest, HTTPPatterns) {
  struct Case {
    std::string tool;
    int base;
  };
  const std::vector<Case> cases = {
      {"http:pastebin.com:get.x", 70},          {"http:s3.amazonaws.com:delete.bucket", 70},
      {"http:storage.googleapis.com:post.o", 50}, {"http:api.github.com:delete.repo", 65},
      {"http:example.com:get.index", 10},       {"http:example.com:connect.x", 15},
  };
  auto clk = NewFake();
  Engine e(clk);
  e.SetIncludeHTTP(true);
  for (const auto& c : cases) EXPECT_EQ(e.ScoreToolCall(c.tool, "", "s").base_score, c.base) << c.tool;
}

TEST(EngineTest, Damping) {
  struct Case {
    int intrinsic, raw, want;
  };
  const std::vector<Case> cases = {{40, 30, 5}, {65, 10, 5}, {100, 25, 25}, {30, 4, 0},
                                   {20, 4, 4},  {20, 9, 5},  {0, 0, 0},     {100, 40, 25}};
  for (const auto& c : cases) EXPECT_EQ(DampContextBoost(c.intrinsic, c.raw), c.want) << c.intrinsic << "/" << c.raw;
}

TEST(EngineTest, BehaviourAndDampingReason) {
  auto clk = NewFake();
  Engine e(clk);
  // Seven high-risk calls: the eighth sees 7 and gets 30 (not 35), damped.
  for (int i = 0; i < 7; ++i) e.ScoreToolCall("DeleteFile", "", "agent");
  Score s = e.ScoreToolCall("Bash", "", "agent");
  EXPECT_EQ(s.behavior_boost, 30);
  EXPECT_EQ(s.context_boost_raw, 30);
  EXPECT_EQ(s.context_boost, 5);  // intrinsic 30: 30*0/70 = 0 < 5, C >= 5 gives 5
  EXPECT_EQ(s.value, 35);
  ASSERT_EQ(s.reasons.size(), 3u);
  EXPECT_EQ(s.reasons[1], "7 high-risk action(s) in window (+30 raw)");
  EXPECT_EQ(s.reasons[2], "contextual boost damped 30→5 (intrinsic risk 30, floor 30, cap 25)");
  // Another subject shares nothing.
  EXPECT_EQ(e.ScoreToolCall("Bash", "", "other").behavior_boost, 0);
}

TEST(EngineTest, ContextBoosts) {
  auto clk = NewFake();
  Engine e(clk);
  SessionTracker tracker(clk, 30, {}, false);
  for (int i = 0; i < 19; ++i) tracker.Record("agent", "a");
  EventContext ctx;
  ctx.depth = 7;
  Score s = e.ScoreWithContext("DeleteFile", "", "agent", &ctx, &tracker);
  // depth: min(35, 25) = 25; burst 19: 5 + 2 = 7; raw 32, intrinsic 80.
  EXPECT_EQ(s.context_boost_raw, 32);
  EXPECT_EQ(s.context_boost, 25 * 50 / 70);
  std::vector<std::string> want = {"tool \"DeleteFile\" matches pattern \"Delete*\" (base=80)",
                                   "agent depth 7 (+25 raw)", "delegation burst: 19 actions in 10s (+7 raw)",
                                   "contextual boost damped 32→17 (intrinsic risk 80, floor 30, cap 25)"};
  EXPECT_EQ(s.reasons, want);
  // Without a context no boost applies even with a tracker.
  EXPECT_EQ(e.ScoreWithContext("Bash", "", "fresh", nullptr, &tracker).context_boost_raw, 0);
}

TEST(EngineTest, LevelsAndEvaluate) {
  auto clk = NewFake();
  struct Case {
    int base;
    std::string level, verdict;
  };
  const std::vector<Case> cases = {
      {29, "low", "allow"}, {30, "medium", "allow"}, {60, "high", "flag"}, {85, "critical", "deny"}};
  for (const auto& c : cases) {
    EngineOptions o;
    o.patterns = {{"T", c.base}};
    Engine e(clk, std::move(o));
    Score s = e.ScoreToolCall("T", "", "s");
    EXPECT_EQ(s.level, c.level) << c.base;
    EXPECT_EQ(e.Evaluate(s), c.verdict) << c.base;
  }
}

TEST(EngineTest, ShouldRevokeFollowsWindow) {
  auto clk = NewFake();
  Engine e(clk);
  for (int i = 0; i < 4; ++i) {
    e.ScoreToolCall("DeleteFile", "", "a");
    clk.Advance(seconds(10));
  }
  EXPECT_FALSE(e.ShouldRevoke("a"));
  e.ScoreToolCall("DeleteFile", "", "a");
  EXPECT_TRUE(e.ShouldRevoke("a"));
  clk.Advance(seconds(265));  // the first record is now exactly 300 s old
  EXPECT_FALSE(e.ShouldRevoke("a"));
}

TEST(EngineTest, FromPolicy) {
  const std::string text = R"({"flag":50,"deny":70,"revoke_after":2,"window_seconds":10,
    "patterns":[{"tool":"Custom*","base_score":55}],
    "keywords":[{"pattern":"danger","boost":7},{"pattern":"(?<=x)bad","boost":9}],
    "disable_builtins":true})";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  auto cfg = DecodeRiskConfig(doc->Root());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto clk = NewFake();
  auto e = NewEngineFromPolicy(clk, &*cfg);
  EXPECT_EQ(e->GetThresholds().flag, 50);
  EXPECT_EQ(e->GetThresholds().window_ms, 10000);
  EXPECT_EQ(e->remote(), nullptr);
  Score s = e->ScoreToolCall("CustomThing", "DANGER rm -rf", "s");
  EXPECT_EQ(s.value, 62);
  EXPECT_EQ(s.level, "high");
  std::vector<std::string> want = {"tool \"CustomThing\" matches pattern \"Custom*\" (base=55)",
                                   "argument contains \"danger\" (+7)"};
  EXPECT_EQ(s.reasons, want);
  // Built-ins off: no class, base 10 for everything else.
  Score b = e->ScoreToolCall("Bash", R"({"file_path":"/x/id_rsa"})", "t");
  EXPECT_EQ(b.value, 10);
  EXPECT_EQ(b.tool_class, ToolClass::kUnknown);
}

TEST(EngineTest, ManyThreads) {
  auto clk = NewFake();
  Engine e(clk);
  SessionTracker tracker(clk, 20, {}, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      EventContext ctx;
      ctx.depth = t;
      for (int i = 0; i < 200; ++i) {
        std::string subject = "agent" + std::to_string(i % 5);
        tracker.Record(subject, "act");
        e.ScoreWithContext("DeleteFile", R"({"path":"/a/.env"})", subject, &ctx, &tracker);
        (void)tracker.Recent(subject);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(e.ShouldRevoke("agent0"));
}

}  // namespace
}  // namespace tovra::risk
