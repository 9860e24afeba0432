// Runs the built tovra-hook as a whole process against a test daemon.
#include <gtest/gtest.h>

#include <future>

#include "cmd/tovra-hook/test_support.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using testing::FakeDaemon;
using testing::RunBinary;
using testing::Stdin;
using testing::Testdata;

constexpr const char* kDeny = R"({"version":1,"mode":"enforce","decision":"deny","message":"no rm"})";

struct E2E {
  testutil::TempEnv env;
  std::string socket;
  std::string spool;
  E2E() {
    paths::ResetCacheForTest();
    socket = env.Path("hook.sock").string();
    spool = env.Path("spool").string();
    std::filesystem::create_directories(spool);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
    env.UnsetEnv("USERNAME");
    env.UnsetEnv("CLAUDE_PROJECT_DIR");
  }
  ~E2E() { paths::ResetCacheForTest(); }
  std::string Spool() {
    const std::string f = spool + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl";
    return std::filesystem::exists(f) ? testutil::ReadFile(f) : std::string();
  }
};

TEST(HookBinaryTest, FlagAndClaudePaths) {
  E2E t;
  FakeDaemon daemon(t.socket, FakeDaemon::Verdict(kDeny));
  auto flag = RunBinary({"--tool", "Bash", "--enforce", "--socket", t.socket}, R"({"command":"rm -rf /"})");
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err, "Tovra: no rm\n");
  auto claude = RunBinary({"--claude", "--enforce", "--socket", t.socket}, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(claude.code, 2);
  EXPECT_EQ(claude.out, "");
  EXPECT_EQ(claude.err, "Tovra: no rm\n");
  auto post = RunBinary({"--claude", "--enforce", "--socket", t.socket}, Testdata("sample-posttooluse.json"));
  EXPECT_EQ(post.code, 0) << "a post-phase event never waits";
  auto cursor = RunBinary({"--cursor", "--socket", t.socket}, R"({"hook_event_name":"beforeShellExecution","command":"rm x"})");
  EXPECT_EQ(cursor.code, 0);
  EXPECT_EQ(cursor.out, "{\"permission\":\"deny\",\"user_message\":\"Tovra: no rm\"}\n");
  EXPECT_EQ(daemon.WaitBodies(4).size(), 4u);
}

TEST(HookBinaryTest, DaemonGone) {
  E2E t;
  auto open = RunBinary({"--claude", "--enforce", "--socket", t.socket}, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(open.code, 0);
  EXPECT_NE(t.Spool().find("\"reason\":\"dead_socket\",\"platform\":\"claude-code\""), std::string::npos) << t.Spool();
  auto deny = RunBinary({"--claude", "--enforce", "--on-unreachable", "deny", "--socket", t.socket},
                        Testdata("sample-pretooluse.json"));
  EXPECT_EQ(deny.code, 2);
  EXPECT_TRUE(deny.err.starts_with("Tovra: Tovra sidecar unreachable: hook socket missing."));
  // Without --socket the hook dials the hook pipe's socket and names that
  // path, where a user can look, not the pipe name it stands for.
  t.env.UnsetEnv("TOVRA_HOOK_SOCKET");
  auto unnamed = RunBinary({"--claude", "--enforce"}, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(unnamed.code, 0);
  EXPECT_NE(unnamed.err.find("tovra-hook: claude send: dial: hookpipe: dial " +
                             t.env.Path("ProgramData/Tovra/run/tovra-hook.sock").string() + ": "),
            std::string::npos)
      << unnamed.err;
  EXPECT_EQ(unnamed.err.find("\\\\.\\pipe"), std::string::npos) << unnamed.err;
}

TEST(HookBinaryTest, LargeAndBrokenInput) {
  E2E t;
  FakeDaemon daemon(t.socket, FakeDaemon::Verdict(R"({"version":1,"mode":"shadow","decision":"allow"})"));
  const std::string big = R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/tmp/x","content":")" +
                          std::string(1100000, 'c') + "\"}}";
  EXPECT_EQ(RunBinary({"--claude", "--enforce", "--socket", t.socket}, big).code, 0);
  EXPECT_EQ(RunBinary({"--claude", "--socket", t.socket}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"},)")
                .code,
            0);
  auto bodies = daemon.WaitBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_LE(b.size(), hookwire::kEventFrameLimit);
  hookwire::Event cut, broken;
  ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[0], &cut));
  ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[1], &broken));
  EXPECT_EQ(cut.truncated, std::vector<std::string>{"(stdin exceeded the 1048576-byte read cap and was cut; tool_input "
                                                    "members recovered before the cut: file_path)"});
  EXPECT_EQ(broken.truncated, std::vector<std::string>{"(stdin did not parse; tool_input members recovered before the "
                                                       "first error: command)"});
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An agent that never closes the hook's input: the deadline, counted from
// the start, ends the read and the hook answers as its unreachable policy
// says for the input's own sake, whatever arrived: nothing is sent. No
// daemon listens.
TEST(HookBinaryTest, InputHeldOpenEndsByTheDeadline) {
  E2E t;
  const std::string payload = Testdata("sample-pretooluse.json");
  const std::string partial = payload.substr(0, payload.find("hello"));
  constexpr const char* kCursorShell = R"({"hook_event_name":"beforeShellExecution","command":"git status"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
    std::string err_start;  // the refusal's notice; empty: none
  };
  const std::vector<std::string> claude{"--claude", "--enforce", "--deadline", "2s", "--socket", t.socket};
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> deny{"--on-unreachable", "deny"};
  const std::vector<std::string> allow{"--on-unreachable", "allow"};
  const std::string unread = "Tovra: Tovra sidecar unreachable: hook input not complete within the 2s self-deadline.";
  const std::vector<Case> cases{
      {"claude, allow, nothing", with(claude, allow), "", 0, "", ""},
      {"claude, allow, whole payload", with(claude, allow), payload, 0, "", ""},
      {"claude, allow, part of the payload", with(claude, allow), partial, 0, "", ""},
      {"claude, deny, nothing", with(claude, deny), "", 2, "", unread},
      {"claude, deny, whole payload", with(claude, deny), payload, 2, "", unread},
      {"claude, deny, part of the payload", with(claude, deny), partial, 2, "", unread},
      {"flag, allow", {"--tool", "Bash", "--enforce", "--deadline", "2s", "--socket", t.socket}, "{\"command\":", 0, "",
       ""},
      {"flag, deny",
       {"--tool", "Bash", "--enforce", "--on-unreachable", "deny", "--deadline", "2s", "--socket", t.socket},
       "{\"command\":", 2, "", unread},
      {"cursor, allow, nothing", {"--cursor", "--deadline", "2s", "--socket", t.socket}, "", 0, "", ""},
      {"cursor, deny, nothing",
       {"--cursor", "--on-unreachable", "deny", "--deadline", "2s", "--socket", t.socket}, "", 0,
       "{\"permission\":\"deny\",\"user_message\":\"Tovra: Tovra sidecar unreachable: hook input not complete "
       "within the 2s self-deadline. This workload refuses tool calls Tovra cannot evaluate; nothing was "
       "executed.\\nTovra: reasons: sidecar_unreachable\"}\n",
       unread},
      {"cursor, deny, whole event",
       {"--cursor", "--on-unreachable", "deny", "--deadline", "2s", "--socket", t.socket}, kCursorShell, 0,
       "{\"permission\":\"deny\",\"user_message\":\"Tovra: Tovra sidecar unreachable: hook input not complete "
       "within the 2s self-deadline. This workload refuses tool calls Tovra cannot evaluate; nothing was "
       "executed.\\nTovra: reasons: sidecar_unreachable\"}\n",
       unread},
  };
  // Each run waits out its deadline: they run side by side.
  std::vector<std::future<std::pair<testing::RunResult, std::chrono::steady_clock::duration>>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto begin = std::chrono::steady_clock::now();
      auto r = RunBinary(c.args, c.input, nullptr, Stdin::kHeldOpen);
      return std::make_pair(r, std::chrono::steady_clock::now() - begin);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto [r, took] = runs[i].get();
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_GE(took, std::chrono::seconds(2)) << c.name << ": the input is read until the deadline";
    // The Claude Code path keeps its notes behind the block notice; the
    // others print them as they come.
    if (!c.err_start.empty() && c.args[0] == "--claude") {
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
    } else if (!c.err_start.empty()) {
      EXPECT_NE(r.err.find(c.err_start), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_NE(r.err.find("read stdin: no end of input within the 2s deadline (" + std::to_string(c.input.size()) +
                         " bytes arrived)"),
              std::string::npos)
        << c.name << ": " << r.err;
  }
  // Under allow every call went through unevaluated and left its "expiry"
  // row, none of them sent.
  const std::string rows = t.Spool();
  EXPECT_EQ(Count(rows, "\n"), 5u) << rows;
  EXPECT_EQ(Count(rows, "\"reason\":\"expiry\",\"platform\":\"claude-code\""), 4u) << rows;
  EXPECT_EQ(Count(rows, "\"reason\":\"expiry\",\"platform\":\"cursor\""), 1u) << rows;
}

// The daemon of a hold: an enforced deny with a hold for the event, then
// `outcome` for the approval wait (nothing when empty).
FakeDaemon::Reply HoldingDaemon(std::string outcome) {
  return [outcome](hookpipe::Conn& c, const std::string& body) {
    if (hookwire::FrameType(body) == "approval_wait") {
      if (outcome.empty()) return;
      hookwire::ApprovalResult r{"approval_result", 1, "h1", "d1", outcome, "", std::nullopt, "alice", ""};
      (void)hookwire::WriteApprovalResult(c, r);
      return;
    }
    FakeDaemon::Verdict(R"({"version":1,"mode":"enforce","decision":"deny","message":"held","hold":{"id":"h1","wait_ms":20000,"digest":"d1"}})")(
        c, body);
  };
}

struct HoldE2E : E2E {
  const std::string address = "\\\\.\\pipe\\tovra-hook";
  HoldE2E() {
    // The managed tier that makes a 20-second hold safe.
    testutil::WriteFile(env.Path("ProgramFiles/ClaudeCode/managed-settings.json"),
                        R"({"allowManagedHooksOnly":true,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                        R"({"type":"command","command":"tovra-hook --claude --enforce --hold-budget=20","timeout":35}]}]}})");
  }
  std::vector<std::string> Args() { return {"--claude", "--enforce", "--hold-budget=20", "--socket", address}; }
};

TEST(HookBinaryTest, HoldOutcomes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the managed tier and the pipe must be root's";
  {
    HoldE2E t;
    FakeDaemon daemon(t.address, HoldingDaemon("approved"));
    auto r = RunBinary(t.Args(), Testdata("sample-pretooluse.json"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto bodies = daemon.WaitBodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    hookwire::Event e;
    ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[0], &e));
    EXPECT_GT(e.hold_budget_ms, 15000);
  }
  {
    HoldE2E t;
    FakeDaemon daemon(t.address, HoldingDaemon("denied"));
    auto r = RunBinary(t.Args(), Testdata("sample-pretooluse.json"));
    EXPECT_EQ(r.code, 0);
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(doc->Root().Find("systemMessage")->String(), "Denied by alice via Tovra");
  }
  {
    HoldE2E t;
    FakeDaemon daemon(t.address, HoldingDaemon(""));
    auto r = RunBinary(t.Args(), Testdata("sample-pretooluse.json"), [&](pid_t pid) {
      // Interrupt once the hold has started waiting.
      daemon.WaitBodies(2);
      ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  {
    // Not a managed tier: the budget is refused and the deny is printed at once.
    HoldE2E t;
    std::filesystem::remove(t.env.Path("ProgramFiles/ClaudeCode/managed-settings.json"));
    FakeDaemon daemon(t.address, HoldingDaemon("approved"));
    auto r = RunBinary(t.Args(), Testdata("sample-pretooluse.json"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "Tovra: held\ntovra-hook: hold_refused_unsafe_config: no managed settings file (managed-settings.json or "
              "managed-settings.d/*.json)\n");
  }
}

TEST(HookBinaryTest, HoldTimesOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the managed tier and the pipe must be root's";
  HoldE2E t;
  testutil::WriteFile(t.env.Path("ProgramFiles/ClaudeCode/managed-settings.json"),
                      R"({"allowManagedHooksOnly":true,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                      R"({"type":"command","command":"tovra-hook --claude --enforce --hold-budget=2","timeout":17}]}]}})");
  FakeDaemon daemon(t.address, HoldingDaemon(""));
  auto r = RunBinary({"--claude", "--enforce", "--hold-budget=2", "--socket", t.address}, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("Tovra: held\ntovra-hook: hold_wait_failed: ")) << r.err;
}

}  // namespace
}  // namespace tovra::hook
