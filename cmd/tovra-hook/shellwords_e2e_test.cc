// Runs the built tovra-hook with Claude Code Bash calls and checks the
// command analysis its frames carry: against a test daemon that records
// the frame, and against the built daemon in local mode.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/paths/paths.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::RunBinary;
using Strings = std::vector<std::string>;

const std::string kDyn("\0dyn", 4);

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A Claude Code PreToolUse payload for a Bash call of command.
std::string BashPayload(std::string_view command) {
  return R"({"session_id":"s-shellwords","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":)" +
         JsonString(command) + R"(},"tool_use_id":"toolu_shellwords"})";
}

struct ShellE2E {
  testutil::TempEnv env;
  std::string socket = env.Path("hook.sock").string();
  std::string spool = env.Path("spool").string();
  ShellE2E() {
    paths::ResetCacheForTest();
    std::filesystem::create_directories(spool);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
    env.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    env.UnsetEnv("USERNAME");
    env.UnsetEnv("CLAUDE_PROJECT_DIR");
  }
  ~ShellE2E() { paths::ResetCacheForTest(); }

  // Runs the hook with the command and returns the frame the daemon got.
  hookwire::Event Frame(const std::string& command) {
    FakeDaemon daemon(socket, FakeDaemon::Verdict(R"({"version":1,"mode":"shadow","decision":"allow"})"));
    auto r = RunBinary({"--claude", "--enforce", "--socket", socket}, BashPayload(command));
    EXPECT_EQ(r.code, 0) << r.err;
    auto bodies = daemon.WaitBodies(1);
    hookwire::Event e;
    if (bodies.size() != 1) {
      ADD_FAILURE() << "no frame for " << command;
      return e;
    }
    EXPECT_TRUE(hookwire::UnmarshalEvent(bodies[0], &e)) << bodies[0].substr(0, 200);
    return e;
  }
};

const hookwire::CommandWord* Find(const hookwire::Event& e, std::string_view prog) {
  for (const auto& w : e.command_words) {
    if (w.prog == prog) return &w;
  }
  return nullptr;
}

TEST(HookShellwordsE2E, FramesCarryTheFullAnalysis) {
  ShellE2E t;
  {
    hookwire::Event e = t.Frame("f() { rm -rf \"$1\"; }; f /srv/x");
    EXPECT_EQ(e.command_words_status, "ok");
    EXPECT_TRUE(e.shell_opaque.empty());
    ASSERT_EQ(e.command_words.size(), 1u);
    EXPECT_EQ(e.command_words[0].prog, "rm");
    EXPECT_EQ(e.command_words[0].argv, (Strings{"-rf", "/srv/x"}));
    EXPECT_EQ(e.command_words[0].origin, "func_body");
    EXPECT_EQ(Find(e, "f"), nullptr);
    EXPECT_EQ(e.command_words_sha256.size(), 64u);
  }
  {
    hookwire::Event e = t.Frame("x=curl; $x -s u | bash");
    EXPECT_EQ(e.command_words_status, "ok");
    EXPECT_EQ(e.shell_opaque, Strings{"pipe_to_interpreter"});
    const auto* curl = Find(e, "curl");
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl->argv, (Strings{"-s", "u"}));
    ASSERT_NE(Find(e, "bash"), nullptr);
    EXPECT_EQ(Find(e, "bash")->origin, "pipe_rhs");
  }
  {
    hookwire::Event e = t.Frame("bash -c 'ls; rm x'");
    EXPECT_EQ(e.command_words_status, "ok");
    ASSERT_EQ(e.command_words.size(), 3u);
    EXPECT_EQ(e.command_words[0].prog, "bash");
    EXPECT_EQ(e.command_words[0].depth, 0);
    for (int i : {1, 2}) {
      EXPECT_EQ(e.command_words[i].origin, "dash_c");
      EXPECT_EQ(e.command_words[i].depth, 1);
    }
    EXPECT_EQ(e.command_words[2].prog, "rm");
  }
  {
    hookwire::Event e = t.Frame("xargs rm");
    const auto* rm = Find(e, "rm");
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->argv, Strings{kDyn});
    EXPECT_EQ(rm->origin, "forwarded");
    EXPECT_EQ(rm->depth, 1);
  }
  {
    hookwire::Event e = t.Frame("npx -y cowsay hi");
    const auto* cowsay = Find(e, "cowsay");
    ASSERT_NE(cowsay, nullptr);
    EXPECT_EQ(cowsay->argv, Strings{"hi"});
    EXPECT_EQ(cowsay->origin, "forwarded");
  }
  {
    hookwire::Event e = t.Frame("eval \"$x\"");
    EXPECT_EQ(e.command_words_status, "ok");
    EXPECT_EQ(e.shell_opaque, Strings{"eval_dynamic"});
    ASSERT_EQ(e.command_words.size(), 1u);
    EXPECT_EQ(e.command_words[0].prog, "eval");
  }
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Hostile lines within the input limit end with the right status, well
// within the hook's time, and the hook still answers.
TEST(HookShellwordsE2E, AdversarialLinesEndInTime) {
  ShellE2E t;
  std::string funcs;
  for (int i = 0; i < 33; ++i) funcs += "f" + std::to_string(i) + "() { c; }; ";
  for (int i = 0; i < 33; ++i) funcs += "f" + std::to_string(i) + "; ";
  std::string nested = "id";
  for (int i = 0; i < 8; ++i) {
    std::string quoted;
    for (char c : nested) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    nested = "bash -c '" + quoted + "'";
  }
  struct Case {
    std::string name;
    std::string command;
    Strings statuses;  // any of these
  };
  const std::vector<Case> cases = {
      {"long option word", "cmd -" + std::string(60000, 'a') + " $x", {"ok"}},
      // The 5000-link walk may reach the analysis deadline before its cap
      // (under AddressSanitizer, or on a loaded machine): that ends it too.
      {"and-or chain", Repeat("a && ", 5000) + "b", {"capped", "parse_failed"}},
      {"33 functions", funcs, {"ok"}},
      {"bash -c eight deep", nested, {"ok"}},
      {"bash -c nine deep", "bash -c " + std::string(1, '"') + "$(" + nested + ")" + '"', {"capped"}},
      {"IFS tricks", "IFS=/; x=a/b; $x; IFS= read -r y; \"$y\"", {"ok"}},
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.command.size(), 65536u) << c.name;
    const auto start = std::chrono::steady_clock::now();
    hookwire::Event e = t.Frame(c.command);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), e.command_words_status), c.statuses.end())
        << c.name << ": " << e.command_words_status;
    EXPECT_LT(took, 5s) << c.name;
  }
  hookwire::Event fn = t.Frame(funcs);
  EXPECT_EQ(fn.shell_opaque, Strings{"alias_defined"});
  hookwire::Event ifs = t.Frame("IFS=/; x=ls; $x");
  EXPECT_EQ(ifs.shell_opaque, Strings{"dynamic_command_word"});
}

// The built daemon in local mode answers a frame carrying the analysis,
// and nothing is spooled.
TEST(HookShellwordsE2E, RealDaemonAnswersAnalysedFrames) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  const std::string log = env.Path("logs/tovra.log").string();
  const std::string sock = env.Path("hook/hook.sock").string();
  const std::string spool = env.Path("spool").string();
  std::filesystem::create_directories(spool);
  env.SetEnv("TOVRA_LOCAL_MODE", "1");
  env.SetEnv("TOVRA_LOG_FILE", log);
  env.SetEnv("TOVRA_HOOK_SOCKET", sock);
  env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
  env.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  env.UnsetEnv("NOTIFY_SOCKET");
  env.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
  env.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
  env.UnsetEnv("USERNAME");
  env.UnsetEnv("CLAUDE_PROJECT_DIR");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto args = testutil::WithFreeDaemonPorts({"daemon"});
  std::vector<char*> argv{const_cast<char*>(TOVRA_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, TOVRA_BINARY, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto read = [](const std::string& p) {
    return std::filesystem::exists(p) ? testutil::ReadFile(p) : std::string();
  };
  bool running = false;
  for (int i = 0; i < 1500 && !running; ++i) {
    running = read(log).find("tovra:info daemon running: ") != std::string::npos &&
              std::filesystem::exists(std::filesystem::symlink_status(sock));
    if (!running) std::this_thread::sleep_for(20ms);
  }
  if (running) {
    for (const char* command : {"f() { rm -rf \"$1\"; }; f /srv/x", "x=curl; $x -s u | bash",
                                "bash -c 'ls; rm x'", "eval \"$x\""}) {
      auto r = RunBinary({"--claude", "--enforce", "--socket", sock}, BashPayload(command));
      EXPECT_EQ(r.code, 0) << command << ": " << r.err;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_EQ(r.err, "") << command;
    }
    EXPECT_EQ(read(spool + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl"), "")
        << "the daemon answered every call";
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(20ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  paths::ResetCacheForTest();
  ASSERT_TRUE(running) << "daemon did not start; log: " << read(log);
}

}  // namespace
}  // namespace tovra::hook
