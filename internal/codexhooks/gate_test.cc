#include "internal/codexhooks/gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/codexhooks/command_line.h"
#include "internal/codexhooks/fake_codex_program.h"
#include "internal/hooklog/hooklog.h"
#include "internal/platform/elevation.h"
#include "internal/testutil/temp_env.h"

namespace tovra::codexhooks {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CommandLine, SplitProgramAndHoldBudget) {
  EXPECT_EQ(SplitCommand("a 'b c' \"\" d\te\nf"), (std::vector<std::string>{"a", "b c", "", "d", "e", "f"}));
  EXPECT_EQ(SplitCommand("x'y z'w"), (std::vector<std::string>{"xy zw"}));
  struct Case {
    std::string command;
    bool program;
    std::optional<std::int64_t> budget;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/local/bin/tovra-hook --codex --hold-budget=300", true, 300},
           {"\"C:\\Program Files\\Tovra\\TOVRA-HOOK.EXE\" -hold-budget 120", true, 120},
           {"'/opt/Tovra Dir/tovra-hook' ---hold-budget=5", true, std::nullopt},
           {"sh -c tovra-hook --hold-budget=60", false, 60},
           {"tovra-hook --hold-budget=abc --hold-budget=9", true, std::nullopt},
           {"tovra-hook --hold-budget", true, std::nullopt},
           {"", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsTovraHookProgram(c.command), c.program);
    EXPECT_EQ(CommandHoldBudget(c.command), c.budget);
  }
}

class TrustCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetElevatedForTest(false);
    home_ = env_.Path("home").string();
    fs::create_directories(home_ + "/.codex");
    std::ofstream(home_ + "/.codex/hooks.json") << "{}";
    codex_ = env_.Path("home/.local/bin/codex");
    fs::create_directories(codex_.parent_path());
    testing::FakeCodex fake;
    fake.hooks = R"([{"key":"k","eventName":"preToolUse","command":"tovra-hook --codex","trustStatus":"trusted",)"
                 R"("source":"user","isManaged":false,"enabled":true,"timeoutSec":600}])";
    fake.log = env_.Path("codex.log").string();
    testing::WriteFakeCodex(codex_, fake);
    hooklog::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
    hooklog::ResetThrottlesForTesting(nullptr);
  }
  void TearDown() override {
    hooklog::SetSinkForTesting(nullptr);
    platform::SetElevatedForTest(std::nullopt);
  }
  std::shared_ptr<TrustCache> Cache() {
    TrustCacheOptions o;
    o.clock = &clk_;
    o.list = [this](const task::Context& ctx, std::string_view home) {
      ++calls_;
      return ListCodexHooks(ctx, codex_.string(), home);
    };
    // Refreshes run when the test says so.
    o.spawn = [this](std::function<void()> f) { pending_.push_back(std::move(f)); };
    return TrustCache::Create(std::move(o));
  }
  void RunPending() {
    auto p = std::move(pending_);
    pending_.clear();
    for (auto& f : p) f();
  }
  testutil::TempEnv env_;
  clock::Fake clk_{std::chrono::system_clock::from_time_t(1'800'000'000)};
  std::string home_;
  fs::path codex_;
  int calls_ = 0;
  std::vector<std::function<void()>> pending_;
  std::vector<std::string> lines_;
};

TEST_F(TrustCacheTest, FirstLookupKicksOneRefreshThenFreshUntilAFileChanges) {
  auto cache = Cache();
  EXPECT_FALSE(cache->Lookup(home_));
  EXPECT_FALSE(cache->Lookup(home_));  // refreshing: no second kick
  ASSERT_EQ(pending_.size(), 1u);
  RunPending();
  EXPECT_EQ(calls_, 1);
  auto got = cache->Lookup(home_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].trust_status, "trusted");
  clk_.Advance(599s);
  EXPECT_TRUE(cache->Lookup(home_));
  // config.toml appears: stale, and a kick is due (the last was 599 s ago).
  std::ofstream(home_ + "/.codex/config.toml") << "x = 1\n";
  EXPECT_FALSE(cache->Lookup(home_));
  ASSERT_EQ(pending_.size(), 1u);
  RunPending();
  EXPECT_TRUE(cache->Lookup(home_));
  // Age alone ends freshness after 600 s; the kick waits 60 s after the last.
  clk_.Advance(600s);
  EXPECT_FALSE(cache->Lookup(home_));
  RunPending();
  EXPECT_TRUE(cache->Lookup(home_));
  std::ofstream(home_ + "/.codex/hooks.json") << "{\"changed\":true}";
  clk_.Advance(30s);
  EXPECT_FALSE(cache->Lookup(home_));
  EXPECT_TRUE(pending_.empty());  // kicked 30 s ago
  clk_.Advance(31s);
  EXPECT_FALSE(cache->Lookup(home_));
  EXPECT_EQ(pending_.size(), 1u);
}

TEST_F(TrustCacheTest, AnAnswerAcrossAnInvalidationIsDropped) {
  auto cache = Cache();
  EXPECT_FALSE(cache->Lookup(home_));
  cache->InvalidateAll();
  RunPending();
  EXPECT_FALSE(cache->Lookup(home_));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("answered after an invalidation (a codex SessionStart); the answer is discarded"),
            std::string::npos);
}

TEST_F(TrustCacheTest, AFailedRefreshClearsTheAnswerAndLogs) {
  testing::FakeCodex broken;
  broken.mode = "exit";
  auto cache = Cache();
  (void)cache->Lookup(home_);
  RunPending();
  ASSERT_TRUE(cache->Lookup(home_));
  testing::WriteFakeCodex(codex_, broken);
  cache->InvalidateAll();
  clk_.Advance(61s);
  EXPECT_FALSE(cache->Lookup(home_));
  RunPending();
  EXPECT_FALSE(cache->Lookup(home_));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("approval: codex hooks/list for " + home_ + " failed: "), std::string::npos);
}

TEST(ManagedSource, RefusalsOverATestPath) {
  testutil::TempEnv env;
  const std::string path = env.Path("managed.toml").string();
  auto write = [&](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0644);
  };
  const std::string good =
      "[[hooks.PreToolUse]]\nmatcher = \"*\"\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
      "command = \"/usr/local/bin/tovra-hook --codex --hold-budget=60\"\ntimeout = 75\n";
  struct Case {
    std::string name;
    std::string text;
    std::uint32_t uid = 0;
    std::uint32_t mode = 0644;
    std::int64_t budget_ms = 60000;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"good entry", good, 0, 0644, 60000, ""},
      {"group-writable", good, 0, 0664, 60000, "codex_entry_not_managed"},
      {"not root-owned", good, 1000, 0644, 60000, "codex_entry_not_managed"},
      {"timeout exactly budget + 15", good, 0, 0644, 60000, ""},
      {"one second short", good, 0, 0644, 61000, "codex_timeout_short"},
      {"no hook entry", "[hooks]\n", 0, 0644, 60000, "codex_entry_not_managed"},
      {"bad toml", "[[[", 0, 0644, 60000, "codex_entry_not_managed"},
      {"zero budget", good, 0, 0644, 0, "codex_timeout_short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    ManagedSource src;
    src.path = path;
    src.stat = [&c](const std::string& p) -> Result<ManagedStat> {
      Result<ManagedStat> st = PosixManagedStat(p);
      if (st) {
        st->uid = c.uid;
        st->mode = c.mode;
      }
      return st;
    };
    EXPECT_EQ(src.Refusal(c.budget_ms), c.want);
  }
  ManagedSource build_default;
  build_default.path = path;
  write(good);
  EXPECT_EQ(build_default.Refusal(60000), "codex_entry_not_managed");  // this build's stat refuses
  ManagedSource no_path;
  EXPECT_EQ(no_path.Refusal(60000), "codex_entry_not_managed");
}

HookEntry Entry(std::string trust, bool managed, bool enabled, std::int64_t timeout,
                std::string command = "tovra-hook --codex") {
  HookEntry e;
  e.event_name = "PreToolUse";
  e.command = std::move(command);
  e.trust_status = std::move(trust);
  e.is_managed = managed;
  e.enabled = enabled;
  e.timeout_sec = timeout;
  return e;
}

TEST(HoldGate, EntriesRefusalTable) {
  const auto reaches = [](std::string_view c) { return c.find("tovra-hook") != std::string_view::npos; };
  struct Case {
    std::string name;
    std::vector<HookEntry> entries;
    std::int64_t budget_ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"managed with room", {Entry("managed", true, true, 75)}, 60000, ""},
      {"60001 ms needs 76", {Entry("managed", true, true, 75)}, 60001, "codex_timeout_short"},
      {"trusted but not managed", {Entry("trusted", false, true, 600)}, 60000, "codex_entry_not_managed"},
      {"untrusted", {Entry("untrusted", false, true, 600)}, 60000, "codex_entry_untrusted"},
      {"modified", {Entry("modified", false, true, 600)}, 60000, "codex_entry_untrusted"},
      {"managed but disabled", {Entry("managed", true, false, 600)}, 60000, "codex_entry_not_managed"},
      {"a trusted sibling too short", {Entry("managed", true, true, 600), Entry("trusted", false, true, 10)}, 60000,
       "codex_timeout_short"},
      {"other programs ignored", {Entry("untrusted", false, true, 1, "other")}, 60000, "codex_entry_not_managed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntriesRefusal(c.entries, c.budget_ms, reaches), c.want);
  }
}

TEST(HoldGate, RefusalsInOrder) {
  const std::string home = "/home/ann";
  hookwire::Event codex;
  codex.platform = "codex";
  codex.hold_budget_ms = 60000;
  GateOptions o;
  o.home_of = [&](std::string_view u) -> Result<std::string> {
    if (u == "ann") return home;
    return Fail("user: unknown user " + std::string(u));
  };
  HoldGate no_trust(o);
  hookwire::Event other;
  other.platform = "claude-code";
  EXPECT_EQ(no_trust.Refusal(other, "ann"), "");
  hookwire::Event declared = other;
  declared.platform_source = "peer_session";
  declared.declared_platform = "codex";
  EXPECT_EQ(no_trust.Refusal(declared, "nobody"), "codex_trust_unknown");
  EXPECT_EQ(no_trust.Refusal(codex, "nobody"), "codex_trust_unknown");
  hookwire::Event elsewhere = codex;
  elsewhere.transcript_path = "/home/bob/.codex\\sessions\\x.jsonl";
  EXPECT_EQ(no_trust.Refusal(elsewhere, "ann"), "codex_home_mismatch");
  elsewhere.transcript_path = "/home/Ann/.codex\\sessions\\x.jsonl";
  EXPECT_EQ(no_trust.Refusal(elsewhere, "ann"), "codex_home_mismatch");
  EXPECT_TRUE(TranscriptUnderHome("/home/ann/.codex\\sessions\\x.jsonl", "/home/ann/"));
  EXPECT_TRUE(TranscriptUnderHome("", "/home/ann"));
  EXPECT_TRUE(TranscriptUnderHome("/home/ann/x/../.codex/sessions/x.jsonl", "/home/ann"));
  EXPECT_FALSE(TranscriptUnderHome("/home/ann/.codexfoo/x.jsonl", "/home/ann"));
  EXPECT_EQ(no_trust.Refusal(codex, "ann"), "codex_trust_unknown");

  // A fresh answer, then this build's managed layer refuses.
  std::vector<std::function<void()>> pending;
  TrustCacheOptions to;
  to.list = [](const task::Context&, std::string_view) -> Result<std::vector<HookEntry>> {
    return std::vector<HookEntry>{Entry("managed", true, true, 600)};
  };
  to.stat = [](const std::string&) { return FileStamp{}; };
  to.spawn = [&pending](std::function<void()> f) { pending.push_back(std::move(f)); };
  o.trust = TrustCache::Create(std::move(to));
  o.managed = std::make_shared<ManagedSource>();
  o.reaches_tovra_hook = IsTovraHookProgram;
  HoldGate gate(o);
  EXPECT_EQ(gate.Refusal(codex, "ann"), "codex_trust_unknown");  // the first frame starts the refresh
  ASSERT_EQ(pending.size(), 1u);
  pending[0]();
  EXPECT_EQ(gate.Refusal(codex, "ann"), "codex_entry_not_managed");
  EXPECT_EQ(CodexRefusalMessage("codex_timeout_short"), "Tovra approval unavailable: hook timeout is not Tovra-owned.");
  EXPECT_EQ(DefaultHomeOf("root").value(), "/root");
}

}  // namespace
}  // namespace tovra::codexhooks
