#include "cmd/tovra-hook/send.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/test_support.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hook {
namespace {

using testing::FakeDaemon;

constexpr const char* kDeny = R"({"version":1,"mode":"enforce","decision":"deny","message":"no"})";

struct Fixture {
  testutil::TempEnv env;
  BufferIo io;
  DiagBuffer diag;
  RunState state;
  HookProcess proc;
  std::string socket;
  std::string spool;

  Fixture() {
    socket = env.Path("hook.sock").string();
    spool = env.Path("spool").string();
    std::filesystem::create_directories(spool);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
    env.UnsetEnv("USERNAME");
    env.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    proc.io = &io;
    proc.diag = &diag;
    proc.state = &state;
    proc.start = std::chrono::steady_clock::now();
  }
  hookwire::Event Event() {
    hookwire::Event e;
    e.version = "1";
    e.platform = "claude-code";
    e.tool_name = "Bash";
    e.decision = "allow";
    e.session_id = "s1";
    return e;
  }
  std::string SpoolText() {
    const std::string f = spool + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl";
    if (!std::filesystem::exists(f)) return {};
    return testutil::ReadFile(f);
  }
};

TEST(SendTest, UnderstoodVerdicts) {
  struct Case {
    std::int64_t version;
    std::string mode, decision;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{1, "shadow", "allow", true},
                                         {1, "enforce", "ask", true},
                                         {2, "enforce", "deny", false},
                                         {1, "ENFORCE", "deny", false},
                                         {1, "enforce", "block", false}}) {
    hookwire::Verdict v;
    v.version = c.version;
    v.mode = c.mode;
    v.decision = c.decision;
    EXPECT_EQ(Understood(v), c.want) << c.mode << c.decision;
  }
}

TEST(SendTest, ExchangesAgainstTheDaemon) {
  struct Case {
    std::string name;
    FakeDaemon::Reply reply;
    bool waits;
    std::string want_decision;
    std::string want_spool;  // reason in the spool row, empty for none
  };
  auto raw = [](std::string bytes) {
    return [bytes](hookpipe::Conn& c, const std::string&) { (void)c.Write(std::span<const char>(bytes)); };
  };
  const std::vector<Case> cases = {
      {"deny", FakeDaemon::Verdict(kDeny), true, "deny", ""},
      {"no wait only writes", FakeDaemon::Verdict(kDeny), false, "allow", ""},
      {"never answers", [](hookpipe::Conn&, const std::string&) {}, true, "allow", "expiry"},
      {"length zero", raw(std::string("\0\0\0\0", 4)), true, "allow", "refused_frame"},
      {"length 65537", raw(std::string("\0\1\0\1", 4)), true, "allow", "refused_frame"},
      {"closes at once", [](hookpipe::Conn& c, const std::string&) { (void)c.Close(); }, true, "allow",
       "refused_frame"},
      {"version 2", FakeDaemon::Verdict(R"({"version":2,"mode":"enforce","decision":"deny"})"), true, "deny",
       "refused_frame"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    FakeDaemon daemon(fx.socket, c.reply);
    auto e = fx.Event();
    SendResult r = Send(fx.proc, fx.socket, c.waits, e);
    EXPECT_EQ(r.verdict.decision, c.want_decision) << c.name;
    EXPECT_FALSE(r.err) << c.name;
    if (c.want_decision == "deny" && c.want_spool.empty()) EXPECT_TRUE(r.verdict.ShouldBlock()) << c.name;
    if (c.name == "version 2") EXPECT_FALSE(r.verdict.ShouldBlock());
    const std::string spool = fx.SpoolText();
    if (c.want_spool.empty()) {
      EXPECT_EQ(spool, "") << c.name;
    } else {
      EXPECT_NE(spool.find("\"reason\":\"" + c.want_spool + "\",\"platform\":\"claude-code\""), std::string::npos)
          << c.name << ": " << spool;
    }
    ASSERT_EQ(daemon.WaitBodies(1).size(), 1u) << c.name;
  }
}

TEST(SendTest, DeadSocketSpoolsAndReportsUnderAllow) {
  Fixture fx;
  auto e = fx.Event();
  SendResult r = Send(fx.proc, fx.socket, true, e);
  EXPECT_EQ(r.verdict, hookwire::Allow());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Text().starts_with("dial: hookpipe: dial " + fx.socket + ": ")) << r.err->Text();
  EXPECT_NE(fx.SpoolText().find("\"reason\":\"dead_socket\""), std::string::npos);
  ReportSendError(fx.proc, "tovra-hook: send", *r.err, r.verdict);
  EXPECT_TRUE(fx.io.err_.starts_with("tovra-hook: send: dial: hookpipe: dial ")) << fx.io.err_;
}

TEST(SendTest, DenyPolicyRefusesWithoutSpooling) {
  Fixture fx;
  fx.proc.policy = NewUnreachablePolicy("deny", "", "claude-code", fx.proc.start, nullptr);
  auto e = fx.Event();
  SendResult r = Send(fx.proc, fx.socket, true, e);
  EXPECT_TRUE(r.verdict.ShouldBlock());
  EXPECT_EQ(r.verdict.reasons, std::vector<std::string>{"sidecar_unreachable"});
  EXPECT_EQ(r.verdict.message,
            "Tovra sidecar unreachable: hook socket missing. This workload refuses tool calls Tovra cannot evaluate; "
            "nothing was executed.");
  EXPECT_EQ(fx.SpoolText(), "");
  ASSERT_TRUE(fx.state.received);
  EXPECT_TRUE(fx.state.received->ShouldBlock());
  // Behind the deny the send error waits for the deferred diagnostics.
  ReportSendError(fx.proc, "tovra-hook: claude send", *r.err, r.verdict);
  EXPECT_EQ(fx.io.err_, "");
  auto lines = fx.diag.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("claude send: dial: ")) << lines[0];
}

TEST(SendTest, SelfDeadlineGovernsAnUnansweredCall) {
  Fixture fx;
  fx.proc.policy = NewUnreachablePolicy("deny", "150ms", "claude-code", std::chrono::steady_clock::now(), nullptr);
  FakeDaemon daemon(fx.socket, [](hookpipe::Conn&, const std::string&) {});
  auto e = fx.Event();
  SendResult r = Send(fx.proc, fx.socket, true, e);
  EXPECT_EQ(r.verdict.message,
            "Tovra sidecar unreachable: no verdict within the 150ms self-deadline. This workload refuses tool calls "
            "Tovra cannot evaluate; nothing was executed.");
  // A call that does not wait is never refused.
  auto e2 = fx.Event();
  EXPECT_EQ(Send(fx.proc, fx.socket, false, e2).verdict, hookwire::Allow());
}

TEST(SendTest, ContainerSessionReplacesTheAgentsOwn) {
  Fixture fx;
  fx.proc.container_session = "pinned";
  FakeDaemon daemon(fx.socket, FakeDaemon::Verdict(kDeny));
  auto e = fx.Event();
  (void)Send(fx.proc, fx.socket, true, e);
  auto bodies = daemon.WaitBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("\"session_id\":\"pinned\""), std::string::npos);
}

// Command words big enough to push the frame over the limit.
class WordyAnalysis : public Analysis {
 public:
  std::optional<ShellAnalysis> Parse(std::string_view, bool) const override {
    ShellAnalysis a;
    a.status = "ok";
    a.sha256 = "ab";
    for (int i = 0; i < 40; ++i) {
      hookwire::CommandWord w;
      w.prog = "echo";
      w.origin = "top";
      w.argv = {std::string(20000, 'a')};
      a.words.push_back(w);
    }
    return a;
  }
};

// Runs a hook for the test while the command is analysed.
class DuringParse final : public Analysis {
 public:
  std::function<void()> during;
  std::optional<ShellAnalysis> Parse(std::string_view command, bool fold_case) const override {
    if (during) during();
    return Analysis::Parse(command, fold_case);
  }
};

TEST(SendTest, TheConnectionIsMadeBeforeTheCommandIsAnalysed) {
  // With the daemon up, it has the connection while the command is still
  // being analysed; with the daemon coming up only then, the dial after the
  // analysis connects as it always did. Either way the same frame goes.
  for (const bool listening_first : {true, false}) {
    SCOPED_TRACE(listening_first ? "daemon up" : "daemon up during the analysis");
    Fixture fx;
    std::unique_ptr<hookpipe::Listener> ln;
    if (listening_first) ln = std::move(*hookpipe::Listener::Listen(fx.socket));
    std::shared_ptr<hookpipe::Conn> accepted;
    std::thread daemon;
    DuringParse analysis;
    bool connected_during_parse = false;
    std::promise<void> parsed;
    analysis.during = [&] {
      if (ln) {
        // Nobody accepts before this: the early connection waits in the
        // backlog, there to be taken.
        connected_during_parse = ln->WaitPending(std::chrono::milliseconds(0));
      } else {
        ln = std::move(*hookpipe::Listener::Listen(fx.socket));
      }
      parsed.set_value();
    };
    fx.proc.analysis = &analysis;
    std::string body;
    auto serve = [&] {
      auto c = ln->Accept();
      ASSERT_TRUE(c.has_value());
      accepted = std::move(*c);
      accepted->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto b = hookwire::ReadFrame(*accepted);
      ASSERT_TRUE(b.has_value());
      body = *b;
      ASSERT_TRUE(hookwire::WriteFrame(*accepted, kDeny));
    };
    auto e = fx.Event();
    e.declared_command = "rm -rf /tmp/x";
    std::thread client([&] {
      const SendResult r = Send(fx.proc, fx.socket, true, e);
      EXPECT_EQ(r.verdict.decision, "deny");
    });
    ASSERT_EQ(parsed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(ln);
    daemon = std::thread(serve);
    daemon.join();
    client.join();
    EXPECT_EQ(connected_during_parse, listening_first);
    EXPECT_NE(body.find(R"("command_words")"), std::string::npos) << body;
    EXPECT_EQ(fx.SpoolText(), "");
  }
}

TEST(SendTest, TheConnectionMadeWhenThePayloadIsReadCarriesTheFrame) {
  // DialEarly connects at once (the daemon has the connection before any
  // frame is built) and the frame goes on that connection, the only one
  // made. A dial to another address, a run without state and a governed run
  // whose deadline has passed make none.
  struct Case {
    const char* name;
    bool with_state;
    bool same_socket;
    bool deadline_passed;
    bool dialled_early;
  };
  const std::vector<Case> cases = {
      {"the frame's address", true, true, false, true},
      {"another address", true, false, false, true},
      {"no run state", false, true, false, false},
      {"the self-deadline has passed", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto ln = std::move(*hookpipe::Listener::Listen(fx.socket));
    const std::string other = fx.env.Path("other.sock").string();
    auto other_ln = std::move(*hookpipe::Listener::Listen(other));
    if (!c.with_state) fx.proc.state = nullptr;
    if (c.deadline_passed) {
      fx.proc.policy.deny = true;
      fx.proc.policy.at = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    }
    DialEarly(fx.proc, c.same_socket ? fx.socket : other);
    const bool pending_here = ln->WaitPending(std::chrono::milliseconds(0));
    const bool pending_other = other_ln->WaitPending(std::chrono::milliseconds(0));
    EXPECT_EQ(pending_here || pending_other, c.dialled_early);
    EXPECT_EQ(pending_other, c.dialled_early && !c.same_socket);
    if (c.deadline_passed) continue;

    // Sent to the frame's address: the first connection accepted there is
    // the one the frame comes on, and no second one follows.
    int connections = 0;
    std::string body;
    std::thread daemon([&] {
      auto a = ln->Accept();
      ASSERT_TRUE(a.has_value());
      ++connections;
      std::unique_ptr<hookpipe::Conn> conn = std::move(*a);
      conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto b = hookwire::ReadFrame(*conn);
      ASSERT_TRUE(b.has_value());
      body = *b;
      ASSERT_TRUE(hookwire::WriteFrame(*conn, kDeny));
      if (ln->WaitPending(std::chrono::milliseconds(100))) ++connections;
    });
    auto e = fx.Event();
    e.declared_command = "rm -rf /tmp/x";
    const SendResult r = Send(fx.proc, fx.socket, true, e);
    daemon.join();
    EXPECT_EQ(r.verdict.decision, "deny");
    EXPECT_EQ(connections, 1);
    EXPECT_NE(body.find(R"("command_words")"), std::string::npos) << body;
    EXPECT_EQ(fx.SpoolText(), "");
    if (c.with_state) {
      EXPECT_EQ(fx.state.early == nullptr, c.same_socket);
      EXPECT_EQ(fx.state.early_socket.empty(), c.same_socket);
    }
  }
}

TEST(SendTest, AnEarlyConnectionClosedBeforeTheFrameIsDialledAgain) {
  // The daemon closes the connection made before the analysis (as it does
  // with the oldest one still without a frame while every slot is held):
  // the frame goes on a new connection, and nothing is spooled.
  Fixture fx;
  auto ln = std::move(*hookpipe::Listener::Listen(fx.socket));
  DuringParse analysis;
  std::promise<void> closed;
  analysis.during = [&] {
    auto first = ln->Accept();
    ASSERT_TRUE(first.has_value());
    (void)(*first)->Close();
    closed.set_value();
  };
  fx.proc.analysis = &analysis;
  auto e = fx.Event();
  e.declared_command = "ls";
  SendResult r;
  std::thread client([&] { r = Send(fx.proc, fx.socket, true, e); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto c = ln->Accept();
  ASSERT_TRUE(c.has_value());
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto body = hookwire::ReadFrame(**c);
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(hookwire::WriteFrame(**c, kDeny));
  client.join();
  EXPECT_EQ(r.verdict.decision, "deny");
  EXPECT_FALSE(r.err);
  EXPECT_NE(body->find(R"("tool_name":"Bash")"), std::string::npos) << *body;
  EXPECT_EQ(fx.SpoolText(), "");
}

TEST(SendTest, OversizedFrameDropsWordsThenBoundsTheToolInput) {
  Fixture fx;
  WordyAnalysis wordy;
  fx.proc.analysis = &wordy;
  FakeDaemon daemon(fx.socket, FakeDaemon::Verdict(kDeny));
  auto e = fx.Event();
  e.declared_command = "echo hi";
  e.tool_input = "{\"command\":\"" + std::string(1500000, 'x') + "\",\"description\":\"d\"}";
  (void)Send(fx.proc, fx.socket, true, e);
  EXPECT_TRUE(e.command_words.empty());
  EXPECT_EQ(e.command_words_status, "capped");
  EXPECT_EQ(e.shell_opaque, std::vector<std::string>{"cap"});
  EXPECT_EQ(e.truncated, std::vector<std::string>{"command"});
  auto bodies = daemon.WaitBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_LE(bodies[0].size(), hookwire::kEventFrameLimit);
}

}  // namespace
}  // namespace tovra::hook
