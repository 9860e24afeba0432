// Runs the built tovra-hook with its standard input fed from this program:
// held open after the payload (a writer that never closes), or written
// slowly and closed in time. Every path ends its read at the deadline and
// answers as the unreachable policy says, for the input's own sake; an input
// that ends in time is read whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/test_support.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::ReadUntilClosed;
using testing::Testdata;

// How the test program writes the hook's standard input.
struct Feed {
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};  // before each piece after the first
  bool close = true;                   // false: held open until the hook ends
};

struct Fed {
  int code = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took{};
};

// Spawns the built hook with args and the feed on its standard input. A hook
// still running after 90 s is killed (code 137).
Fed RunFed(const std::vector<std::string>& args, const Feed& feed) {
  const auto begin = std::chrono::steady_clock::now();
  Fed r;
  const testing::HookChild child = testing::SpawnHook(args);
  if (child.pid == 0) return r;
  std::thread writer([fd = child.in, &feed] {
    for (std::size_t i = 0; i < feed.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(feed.pause);
      const std::string& p = feed.pieces[i];
      std::size_t done = 0;
      while (done < p.size()) {
        const ssize_t n = ::write(fd, p.data() + done, p.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    if (feed.close) ::close(fd);
  });
  ReadUntilClosed(child.out, child.err, 90000, &r.out, &r.err);
  r.code = testing::WaitOrKill(child.pid, 90s);
  r.took = std::chrono::steady_clock::now() - begin;
  writer.join();
  if (!feed.close) ::close(child.in);
  return r;
}

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// One payload per path, with the arguments that choose the path.
struct Mode {
  std::string name;
  std::vector<std::string> args;
  std::string payload;
  std::string platform;     // of the spool row
  int refused_code;         // exit code of a refusal
  bool refusal_on_stdout;   // the refusal is an object on standard output
};

std::vector<Mode> Modes() {
  return {
      {"claude", {"--claude", "--enforce"}, Testdata("sample-pretooluse.json"), "claude-code", 2, false},
      {"cursor",
       {"--cursor"},
       R"({"hook_event_name":"beforeShellExecution","conversation_id":"c1","command":"rm -rf build","cwd":"/tmp"})",
       "cursor",
       0,
       true},
      {"flag", {"--tool", "Bash", "--enforce"}, R"({"command":"rm -rf build"})", "claude-code", 2, false},
      {"ship",
       {"--platform", "gemini-cli", "--shape", "gemini", "--enforce", "--pid-scope", "host"},
       R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm -rf build"}})",
       "gemini-cli",
       0,
       true},
  };
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The payload in four pieces.
std::vector<std::string> Pieces(const std::string& payload) {
  std::vector<std::string> out;
  const std::size_t step = (payload.size() + 3) / 4;
  for (std::size_t at = 0; at < payload.size(); at += step) out.push_back(payload.substr(at, step));
  return out;
}

struct Dirs {
  testutil::TempEnv env;
  std::string socket = env.Path("hook.sock").string();
  std::string spool = env.Path("spool").string();
  Dirs() {
    std::filesystem::create_directories(spool);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
    env.UnsetEnv("CLAUDE_PROJECT_DIR");
    env.UnsetEnv("CLAUDE_CODE_SESSION_ID");
  }
  // Every row in the spool folder, whatever its files are named.
  std::string Rows() const {
    std::string all;
    for (const std::string& f : testutil::ReadFolderFiles(spool)) all += f;
    return all;
  }
};

// Per path, a daemon that denies everything: an input held open, after the
// whole payload or before any byte, is answered by the policy (nothing
// reaches the daemon); one written slowly and closed before the deadline is
// read whole and judged.
TEST(HookInputRead, EveryPathEndsItsReadAtTheDeadline) {
  Dirs d;
  FakeDaemon daemon(d.socket, FakeDaemon::Verdict(R"({"version":1,"mode":"enforce","decision":"deny","message":"no rm"})"));
  const std::string refusal = "Tovra sidecar unreachable: hook input not complete within the 2s self-deadline.";
  struct Case {
    Mode mode;
    std::string name;  // held-allow, held-deny, slow
    std::vector<std::string> args;
    Feed feed;
  };
  std::vector<Case> cases;
  for (const Mode& m : Modes()) {
    const auto base = With(m.args, {"--deadline", "2s", "--socket", d.socket});
    cases.push_back({m, "held, allow", base, Feed{{m.payload}, 0ms, false}});
    cases.push_back({m, "held, deny", With(base, {"--on-unreachable", "deny"}), Feed{{m.payload}, 0ms, false}});
    cases.push_back({m, "held, nothing arrived, deny", With(base, {"--on-unreachable", "deny"}), Feed{{}, 0ms, false}});
    cases.push_back({m, "slow, closed in time", With(m.args, {"--deadline", "5s", "--socket", d.socket}),
                     Feed{Pieces(m.payload), 300ms, true}});
  }
  // Each held run waits out its deadline: they run side by side.
  std::vector<std::future<Fed>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] { return RunFed(c.args, c.feed); }));
  }
  std::size_t judged = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode.name + ", " + c.name);
    const Fed r = runs[i].get();
    if (c.name == "slow, closed in time") {
      ++judged;
      EXPECT_LT(r.took, 5s) << "read to its end, not to the deadline";
      EXPECT_EQ(r.code, c.mode.refused_code) << r.err;
      const std::string& shown = c.mode.refusal_on_stdout ? r.out : r.err;
      EXPECT_NE(shown.find("Tovra: no rm"), std::string::npos) << r.out << r.err;
      continue;
    }
    EXPECT_GE(r.took, 2s) << "the input is read until the deadline";
    const std::size_t arrived = c.feed.pieces.empty() ? 0 : c.mode.payload.size();
    EXPECT_NE(r.err.find("read stdin: no end of input within the 2s deadline (" + std::to_string(arrived) +
                         " bytes arrived)"),
              std::string::npos)
        << r.err;
    if (c.name == "held, allow") {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("Tovra:"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.code, c.mode.refused_code) << r.err;
      const std::string& shown = c.mode.refusal_on_stdout ? r.out : r.err;
      EXPECT_NE(shown.find(refusal), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.err.find("no verdict within"), std::string::npos) << "the daemon is not blamed: " << r.err;
    }
  }
  // Only the slow inputs reached the daemon, each read whole.
  const auto bodies = daemon.WaitBodies(judged);
  ASSERT_EQ(bodies.size(), judged);
  std::size_t claude = 0, others = 0;
  for (const std::string& body : bodies) {
    hookwire::Event e;
    ASSERT_TRUE(hookwire::UnmarshalEvent(body, &e)) << body;
    EXPECT_TRUE(e.truncated.empty()) << body;
    if (e.declared_command == "echo hello > out.txt") ++claude;
    if (e.declared_command == "rm -rf build") ++others;
  }
  EXPECT_EQ(claude, 1u);
  EXPECT_EQ(others, 3u);
  // Each held call under allow left one "expiry" row under its platform;
  // the refused ones none.
  const std::string rows = d.Rows();
  EXPECT_EQ(Count(rows, "\"reason\":"), 4u) << rows;
  EXPECT_EQ(Count(rows, "\"reason\":\"expiry\",\"platform\":\"claude-code\""), 2u) << rows;
  EXPECT_EQ(Count(rows, "\"reason\":\"expiry\",\"platform\":\"cursor\""), 1u) << rows;
  EXPECT_EQ(Count(rows, "\"reason\":\"expiry\",\"platform\":\"gemini-cli\""), 1u) << rows;
}

// As an agent's shell would run it, (cat payload; sleep 60) | tovra-hook
// ...: without --deadline each path ends by its default deadline (10 s for
// Claude Code and the flag path's default platform, 5 s for Cursor and
// Gemini CLI) under either policy, long before the input ends.
TEST(HookInputRead, AnInputHeldOpenEndsByTheDefaultDeadline) {
  Dirs d;
  struct Case {
    Mode mode;
    std::vector<std::string> policy;
    std::chrono::seconds deadline;
  };
  std::vector<Case> cases;
  for (const Mode& m : Modes()) {
    const std::chrono::seconds deadline = m.platform == "claude-code" ? 10s : 5s;
    cases.push_back({m, {}, deadline});
    cases.push_back({m, {"--on-unreachable", "deny"}, deadline});
  }
  std::vector<std::future<Fed>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, &d] {
      return RunFed(With(With(c.mode.args, {"--socket", d.socket}), c.policy), Feed{{c.mode.payload}, 0ms, false});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode.name + (c.policy.empty() ? ", allow" : ", deny"));
    const Fed r = runs[i].get();
    EXPECT_GE(r.took, c.deadline);
    EXPECT_LT(r.took, 60s) << "ended while the input was still open";
    const std::string within = std::to_string(c.deadline.count()) + "s";
    EXPECT_NE(r.err.find("no end of input within the " + within + " deadline"), std::string::npos) << r.err;
    if (c.policy.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.code, c.mode.refused_code) << r.err;
      const std::string& shown = c.mode.refusal_on_stdout ? r.out : r.err;
      EXPECT_NE(shown.find("hook input not complete within the " + within + " self-deadline."), std::string::npos)
          << r.out << r.err;
    }
  }
  EXPECT_EQ(Count(d.Rows(), "\"reason\":\"expiry\""), 4u) << d.Rows();
}

}  // namespace
}  // namespace tovra::hook
