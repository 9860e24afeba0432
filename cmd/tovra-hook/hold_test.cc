#include <gtest/gtest.h>

#include "cmd/tovra-hook/approval_wait.h"
#include "cmd/tovra-hook/fleet.h"
#include "cmd/tovra-hook/hold_budget.h"
#include "cmd/tovra-hook/hold_claude_check.h"
#include "cmd/tovra-hook/hold_codex_check.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hook {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeDaemon;

struct FakeFs {
  std::map<std::string, std::string> files;
  std::map<std::string, FileOwner> owners;
  ReadFn Read() {
    return [this](const std::string& p) -> Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return Fail(Error::FromErrno(ENOENT, "open " + p));
      return it->second;
    };
  }
  ListDirFn List() {
    return [this](const std::string& d) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& [p, _] : files) {
        if (p.starts_with(d + "/")) out.push_back(p.substr(d.size() + 1));
      }
      if (out.empty()) return Fail(Error::FromErrno(ENOENT, "open " + d));
      return out;
    };
  }
  OwnerFn Owner() {
    return [this](const std::string& p) -> Result<FileOwner> {
      if (auto it = owners.find(p); it != owners.end()) return it->second;
      return FileOwner{0, 0100644};
    };
  }
};

std::string Managed(std::string command, std::string timeout, bool allow = true) {
  return std::string("{") + (allow ? "\"allowManagedHooksOnly\":true," : "") +
         "\"hooks\":{\"PreToolUse\":[{\"matcher\":\"*\",\"hooks\":[{\"type\":\"command\",\"command\":" + command +
         (timeout.empty() ? "" : ",\"timeout\":" + timeout) + "}]}]}}";
}

constexpr const char* kCmd = R"("\"/opt/Tovra/tovra-hook\" --claude --enforce --hold-budget=60")";

TEST(HoldBudgetTest, ConfigAndRemainingBudget) {
  DiagBuffer diag;
  const MonoTime t0{seconds(1000)};
  EXPECT_FALSE(NewHoldConfig(diag, 0, t0).Enabled());
  EXPECT_FALSE(NewHoldConfig(diag, -3, t0).Enabled());
  EXPECT_TRUE(diag.Take().empty());
  EXPECT_TRUE(NewHoldConfig(diag, 3600, t0).Enabled());
  EXPECT_FALSE(NewHoldConfig(diag, 3601, t0).Enabled());
  EXPECT_EQ(diag.Take(), std::vector<std::string>{"hold_refused_bad_budget: --hold-budget=3601 exceeds 3600 s"});
  const HoldConfig c = NewHoldConfig(diag, 30, t0);
  EXPECT_EQ(c.BudgetMSAt(t0 + milliseconds(200)), 28800);
  EXPECT_EQ(NewHoldConfig(diag, 1, t0).BudgetMSAt(t0), 0);
  EXPECT_FALSE(ClaudeHoldConfig(diag, "grok-build", 30, t0).Enabled());
  EXPECT_EQ(diag.Take(),
            std::vector<std::string>{"hold_refused_platform: grok-build never holds (only claude-code and codex may hold)"});
  EXPECT_EQ(ClaudeHoldConfig(diag, "codex", 30, t0).platform, "codex");
  EXPECT_FALSE(ClaudePolicyFor("antigravity").may_enforce);
  EXPECT_NE(ClaudePolicyFor("antigravity").note.find("a gemini refusal for antigravity"), std::string::npos);
  EXPECT_TRUE(ClaudePolicyFor("grok-build").may_enforce);
  EXPECT_FALSE(ClaudePolicyFor("grok-build").may_hold);
}

TEST(HoldBudgetTest, AdvertisesOnlyAfterTheCheckPasses) {
  DiagBuffer diag;
  const MonoTime t0{seconds(1000)};
  const HoldConfig c = NewHoldConfig(diag, 60, t0);
  FakeFs fs;
  const std::string managed = "/etc/claude-code/managed-settings.json";
  fs.files[managed] = Managed(kCmd, "75");
  HoldAdvertiseEnv env;
  env.goos = "linux";
  env.home = "/home/u";
  env.read = fs.Read();
  env.list_dir = fs.List();
  env.claude_owner = fs.Owner();
  env.now = [t0] { return t0 + seconds(2); };
  hookwire::Event e;
  e.platform = "claude-code";
  e.phase = "pre";
  e.tool_name = "Bash";
  e.cwd = "/work";
  AdvertiseHoldBudget(diag, e, "PreToolUse", true, c, env);
  EXPECT_EQ(e.hold_budget_ms, 57000);
  EXPECT_TRUE(diag.Take().empty());
  AdvertiseHoldBudget(diag, e, "PostToolUse", true, c, env);
  EXPECT_EQ(e.hold_budget_ms, 0);
  AdvertiseHoldBudget(diag, e, "PreToolUse", false, c, env);
  EXPECT_EQ(e.hold_budget_ms, 0);
  EXPECT_TRUE(diag.Take().empty());

  fs.files[managed] = Managed(kCmd, "74");
  AdvertiseHoldBudget(diag, e, "PreToolUse", true, c, env);
  EXPECT_EQ(e.hold_budget_ms, 0);
  EXPECT_EQ(diag.Take(), std::vector<std::string>{"hold_refused_unsafe_config: managed " + managed +
                                                  " tovra-hook PreToolUse entry has timeout 74 < 75"});

  // A check that outlives its time box.
  env.read = [](const std::string&) -> Result<std::string> {
    std::this_thread::sleep_for(milliseconds(300));
    return Fail("late");
  };
  AdvertiseHoldBudget(diag, e, "PreToolUse", true, c, env, milliseconds(50));
  EXPECT_EQ(diag.Take(), std::vector<std::string>{
                             "hold_refused_unsafe_config: hold_check_timed_out: the hold check did not finish in 50ms"});
  env.read = [](const std::string&) -> Result<std::string> { throw std::runtime_error("boom"); };
  AdvertiseHoldBudget(diag, e, "PreToolUse", true, c, env);
  EXPECT_EQ(diag.Take(),
            std::vector<std::string>{"hold_refused_unsafe_config: hold_check_failed: the hold check failed: boom"});
}

TEST(ClaudeHoldCheckTest, ManagedTierCases) {
  const auto tiers = ClaudeSettingsPaths("linux", "/home/u", "/home/u", "/home/u");
  EXPECT_EQ(tiers.others, (std::vector<std::string>{"/home/u/.claude/settings.json", "/home/u/.claude/settings.local.json"}));
  const std::string managed = tiers.managed;
  const std::string dropin = tiers.managed_drop_in + "/10-tovra-trust.json";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::map<std::string, FileOwner> owners;
    std::string want;  // empty: ok
  };
  const std::vector<Case> cases = {
      {"drop-in only", {{dropin, Managed(kCmd, "75")}}, {}, ""},
      {"later drop-in turns it off",
       {{managed, Managed(kCmd, "75")}, {dropin, "{\"allowManagedHooksOnly\":false}"}},
       {},
       "the merged managed tier does not resolve allowManagedHooksOnly to true"},
      {"case variant drop-in",
       {{managed, Managed(kCmd, "75")}, {tiers.managed_drop_in + "/20-x.Json", "{}"}},
       {},
       "managed drop-in \"20-x.Json\": cannot tell whether Claude Code reads it"},
      {"null timeout", {{managed, Managed(kCmd, "null")}}, {}, "managed settings " + managed +
       " unparseable: hooks.PreToolUse[].hooks[].timeout is null: how Claude Code merges a null is unmeasured"},
      {"list", {{managed, "[]"}}, {}, "managed settings " + managed + " unparseable: not a JSON object"},
      {"no timeout never counts",
       {{managed, Managed(kCmd, "")}},
       {},
       "no managed PreToolUse tovra-hook entry with --hold-budget=60 and timeout >= 75"},
      {"user file too short",
       {{managed, Managed(kCmd, "75")}, {"/home/u/.claude/settings.json", Managed("\"tovra-hook\"", "10", false)}},
       {},
       "/home/u/.claude/settings.json tovra-hook PreToolUse entry has timeout 10 < 75"},
      {"managed file not root's",
       {{managed, Managed(kCmd, "75")}},
       {{managed, FileOwner{1000, 0100644}}},
       "managed " + managed + " belongs to uid 1000, not root"},
      {"managed folder writable by others",
       {{managed, Managed(kCmd, "75")}},
       {{"/etc/claude-code", FileOwner{0, 040777}}},
       "managed /etc/claude-code mode drwxrwxrwx lets group or others rewrite it"},
      {"nothing managed", {}, {}, "no managed settings file (managed-settings.json or managed-settings.d/*.json)"},
  };
  for (const Case& c : cases) {
    FakeFs fs;
    fs.files = c.files;
    fs.owners = c.owners;
    const CheckResult r = CheckHoldConfig(tiers, fs.Read(), fs.List(), fs.Owner(), 60);
    EXPECT_EQ(r.ok, c.want.empty()) << c.name << ": " << r.why;
    EXPECT_EQ(r.why, c.want) << c.name;
  }
}

TEST(ClaudeHoldCheckTest, CommandRecognition) {
  EXPECT_TRUE(CommandHasHoldBudget("tovra-hook --hold-budget 60", 60));
  EXPECT_TRUE(CommandHasHoldBudget("tovra-hook -hold-budget=60", 60));
  EXPECT_FALSE(CommandHasHoldBudget("tovra-hook ---hold-budget=60", 60));
  EXPECT_FALSE(CommandHasHoldBudget("tovra-hook --hold-budget=060", 60));
  EXPECT_TRUE(IsTovraHookCommand("\"C:/Program Files/Tovra/TOVRA-HOOK.exe\" --claude"));
  EXPECT_FALSE(IsTovraHookCommand("sh -c tovra-hook"));
  EXPECT_EQ(SplitCommand("a \"b c\" '' d"), (std::vector<std::string>{"a", "b c", "", "d"}));
}

TEST(CodexHoldCheckTest, Cases) {
  FakeFs fs;
  const std::string req = "/etc/codex/requirements.toml";
  fs.files[req] = "[[hooks.PreToolUse]]\nmatcher = \"*\"\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
                  "command = \"tovra-hook --claude --platform codex --hold-budget=60\"\ntimeout = 75\n";
  CodexHoldEnv env{"linux", "/home/u", "/home/u/p", "", "/home/u/.codex/sessions/x.jsonl", fs.Read(), fs.Owner()};
  EXPECT_TRUE(CheckCodexHoldConfig(60, env).ok) << CheckCodexHoldConfig(60, env).why;
  auto short_env = env;
  fs.files[req] = "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ncommand = \"tovra-hook --hold-budget=60\"\ntimeout = 74\n";
  auto r = CheckCodexHoldConfig(60, env);
  EXPECT_EQ(r.reason, "codex_timeout_short");
  EXPECT_EQ(r.why, "managed " + req + " tovra-hook PreToolUse entry has timeout 74 < 75");
  env.transcript_path = "/home/u/.codex-old/x";
  EXPECT_EQ(CheckCodexHoldConfig(60, env).reason, "codex_home_mismatch");
  env.transcript_path = "";
  env.home = " ";
  EXPECT_EQ(CheckCodexHoldConfig(60, env).why, "the console user's home is unknown");
  // The Windows build's owner probe always fails, so Codex never holds there.
  CodexHoldEnv live{"windows", "/home/u", "", "", "", fs.Read(), CodexFileOwnerImpl};
  auto w = CheckCodexHoldConfig(60, live);
  EXPECT_EQ(w.reason, "codex_entry_not_managed");
  EXPECT_TRUE(w.why.ends_with(": managed-file ownership check is not implemented on windows")) << w.why;
}

// The daemon's side of an approval wait: answers with `result` (an object
// with the hold's id and digest filled in) after reading approval_wait.
FakeDaemon::Reply Approval(std::string outcome, std::string digest = "d1") {
  return [outcome, digest](hookpipe::Conn& c, const std::string& body) {
    auto doc = json::Parse(body);
    if (!doc || doc->Root().Find("type")->String() != "approval_wait") return;
    hookwire::ApprovalResult r{"approval_result", 1, "h1", digest, outcome, "", std::nullopt, "", ""};
    (void)hookwire::WriteApprovalResult(c, r);
  };
}

struct HoldFixture {
  testutil::TempEnv env;
  BufferIo io;
  DiagBuffer diag;
  HookProcess proc;
  const std::string address = "\\\\.\\pipe\\tovra-hook-test";
  hookwire::Verdict verdict;
  HoldConfig config;

  explicit HoldFixture(std::int64_t budget = 30) {
    paths::ResetCacheForTest();
    proc.io = &io;
    proc.diag = &diag;
    verdict.version = 1;
    verdict.mode = "enforce";
    verdict.decision = "deny";
    verdict.message = "held";
    verdict.hold = hookwire::Hold{"h1", 20000, "d1"};
    config = NewHoldConfig(diag, budget, std::chrono::steady_clock::now());
    config.platform = "claude-code";
  }
  ~HoldFixture() { paths::ResetCacheForTest(); }
  int Run(const HoldWaitDeps& deps, std::shared_ptr<HoldInbox> inbox = NewHoldInbox()) {
    return RunHold(proc, address, config, inbox, verdict, deps);
  }
};

TEST(ApprovalHoldTest, OutcomesOfTheWait) {
  struct Case {
    std::string name;
    FakeDaemon::Reply reply;
    int want_code;
    bool json_out;
    std::string diag_prefix;
  };
  const std::vector<Case> cases = {
      {"approved", Approval("approved"), 0, false, ""},
      {"denied", Approval("denied"), 0, true, ""},
      {"wrong digest", Approval("approved", "other"), 2, false,
       "hold_wait_failed: approval_result does not match the hold"},
      {"unknown outcome", Approval("maybe"), 2, false, "hold_wait_failed: approval_result does not match the hold"},
      {"closed", [](hookpipe::Conn& c, const std::string&) { (void)c.Close(); }, 2, false,
       "hold_wait_failed: read approval_result: hookwire: no approval frame"},
  };
  for (const Case& c : cases) {
    HoldFixture fx;
    FakeDaemon daemon(fx.address, c.reply);
    const int code = fx.Run(DefaultHoldWaitDeps());
    EXPECT_EQ(code, c.want_code) << c.name;
    EXPECT_EQ(!fx.io.out_.empty(), c.json_out) << c.name;
    if (c.want_code == 2) EXPECT_EQ(fx.io.err_, "Tovra: held\n") << c.name;
    auto lines = fx.diag.Take();
    if (c.diag_prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].starts_with(c.diag_prefix)) << c.name << ": " << lines[0];
    }
    auto bodies = daemon.WaitBodies(1);
    ASSERT_EQ(bodies.size(), 1u);
    auto doc = json::Parse(bodies[0]);
    ASSERT_TRUE(doc);
    EXPECT_LE(doc->Root().Find("budget_ms")->Int64().value(), 29000);
  }
}

TEST(ApprovalHoldTest, DeadlineSignalAndUntrustedServer) {
  {
    // Two seconds of budget, one kept back: the daemon never answers.
    HoldFixture fx(2);
    FakeDaemon daemon(fx.address, [](hookpipe::Conn&, const std::string&) {});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fx.Run(DefaultHoldWaitDeps()), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(3));
    EXPECT_EQ(fx.io.err_, "Tovra: held\n");
  }
  {
    HoldFixture fx;
    FakeDaemon daemon(fx.address, [](hookpipe::Conn&, const std::string&) {});
    auto inbox = NewHoldInbox();
    HoldEvent sig;
    sig.signal = true;
    ASSERT_EQ(inbox->TrySend(std::move(sig)), task::SendResult::kSent);
    EXPECT_EQ(fx.Run(DefaultHoldWaitDeps(), inbox), 2);
    EXPECT_EQ(fx.io.out_, "");
    EXPECT_EQ(fx.io.err_, "");
  }
  {
    HoldFixture fx;
    FakeDaemon daemon(fx.address, Approval("approved"));
    HoldWaitDeps deps = DefaultHoldWaitDeps();
    deps.verify = [](const hookpipe::Conn&) -> Status {
      return Fail("server identity: the pipe is owned by 1000, not LocalSystem or Administrators");
    };
    EXPECT_EQ(fx.Run(deps), 2);
    EXPECT_EQ(fx.diag.Take(), std::vector<std::string>{"hold_wait_failed: server identity: the pipe is owned by 1000, "
                                                       "not LocalSystem or Administrators"});
    EXPECT_TRUE(daemon.Bodies().empty() || daemon.Bodies()[0].empty()) << "nothing was written";
  }
  {
    // A fake clock that says only 0.8 s are left: nothing is dialled.
    HoldFixture fx;
    HoldWaitDeps deps = DefaultHoldWaitDeps();
    const MonoTime late = fx.config.Deadline() - milliseconds(800);
    deps.now = [late] { return late; };
    bool dialled = false;
    deps.dial = [&](std::string_view, std::chrono::nanoseconds) -> Result<std::unique_ptr<hookpipe::Conn>> {
      dialled = true;
      return Fail("no");
    };
    EXPECT_EQ(fx.Run(deps), 2);
    EXPECT_FALSE(dialled);
    EXPECT_EQ(fx.diag.Take(), std::vector<std::string>{
                                  "hold_wait_failed: no hold budget left before the absolute deadline (800ms remaining)"});
  }
  {
    // A plain socket path cannot prove the server's identity.
    HoldFixture fx;
    const std::string path = fx.env.Path("plain.sock").string();
    FakeDaemon daemon(path, Approval("approved"));
    EXPECT_EQ(RunHold(fx.proc, path, fx.config, NewHoldInbox(), fx.verdict, DefaultHoldWaitDeps()), 2);
    auto lines = fx.diag.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "hold_wait_failed: server identity: unix socket is not the daemon's named pipe");
  }
}

}  // namespace
}  // namespace tovra::hook
