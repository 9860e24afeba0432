// Runs the built tovra-hook with Claude Code tool calls and checks the
// paths and programs its frames carry, against a test daemon that records
// the frame.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/test_support.h"
#include "internal/paths/paths.h"
#include "internal/testutil/json_text.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using testutil::JSONString;
using testing::FakeDaemon;
using testing::RunBinary;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// A Claude Code PreToolUse payload; tool_input is raw JSON.
std::string Payload(std::string_view tool, std::string_view tool_input, std::string_view cwd) {
  return R"({"session_id":"s-infer","cwd":)" + JSONString(cwd) + R"(,"hook_event_name":"PreToolUse","tool_name":)" +
         JSONString(tool) + R"(,"tool_input":)" + std::string(tool_input) + R"(,"tool_use_id":"toolu_infer"})";
}

std::string BashInput(std::string_view command) { return R"({"command":)" + JSONString(command) + "}"; }

struct InferE2E {
  testutil::TempEnv env;
  std::string socket = env.Path("hook.sock").string();
  fs::path bin = env.Path("bin");
  fs::path libexec = env.Path("libexec");
  InferE2E() {
    paths::ResetCacheForTest();
    fs::create_directories(env.Path("spool"));
    fs::create_directories(bin);
    fs::create_directories(libexec);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", env.Path("spool").string());
    env.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    env.UnsetEnv("CLAUDE_PROJECT_DIR");
    env.UnsetEnv("USERPROFILE");
  }
  ~InferE2E() { paths::ResetCacheForTest(); }

  void Executable(const fs::path& p) {
    testutil::WriteFile(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
  }

  hookwire::Event Frame(std::string_view tool, std::string_view tool_input, std::string_view cwd = "/tmp") {
    FakeDaemon daemon(socket, FakeDaemon::Verdict(R"({"version":1,"mode":"shadow","decision":"allow"})"));
    auto r = RunBinary({"--claude", "--enforce", "--socket", socket}, Payload(tool, tool_input, cwd));
    EXPECT_EQ(r.code, 0) << r.err;
    auto bodies = daemon.WaitBodies(1);
    hookwire::Event e;
    if (bodies.size() != 1) {
      ADD_FAILURE() << "no frame for " << tool_input;
      return e;
    }
    EXPECT_TRUE(hookwire::UnmarshalEvent(bodies[0], &e)) << bodies[0].substr(0, 200);
    return e;
  }
};

TEST(HookInferPathsE2E, CommandPathsAreInferred) {
  InferE2E t;
  hookwire::Event e = t.Frame("Bash", BashInput("cd /etc && cat hosts"), t.env.root().string());
  EXPECT_EQ(e.declared_command, "cd /etc && cat hosts");
  EXPECT_EQ(e.cwd, t.env.root().string());
  EXPECT_TRUE(e.canonical_paths.empty());
  EXPECT_EQ(e.inferred_paths, Strings{"/etc/hosts"});

  hookwire::Event rel = t.Frame("Bash", BashInput("cat notes.txt ~/.ssh/id_rsa"), "/work");
  EXPECT_EQ(rel.inferred_paths, (Strings{"/work/notes.txt", t.env.Path("home/.ssh/id_rsa").string()}));
}

// The files a Bash command's redirections open travel as inferred paths,
// resolved after its cd; a backslash is part of a name on this build.
TEST(HookInferPathsE2E, RedirectionTargetsAndBackslashWords) {
  InferE2E t;
  const std::string home = t.env.Path("home").string();
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"echo hello > out.txt", {"/work/out.txt"}},
      {"cd ~/.ssh && echo k >> authorized_keys", {home + "/.ssh/authorized_keys"}},
      {"bash -c 'cat < .env' 2>&1", {"/work/.env"}},
      {"cat <<EOF\nhello\nEOF", {}},
      {"cat .\\env", {"/work/.\\env"}},
  };
  for (const auto& [command, want] : cases) {
    hookwire::Event e = t.Frame("Bash", BashInput(command), "/work");
    EXPECT_EQ(e.inferred_paths, want) << command;
  }
}

TEST(HookInferPathsE2E, DeclaredPathsAreCanonicalAndInferNothing) {
  InferE2E t;
  const fs::path file = t.env.Path("project/a.txt");
  testutil::WriteFile(file, "x");
  const std::string real = fs::canonical(file).string();

  hookwire::Event read = t.Frame("Read", R"({"file_path":)" + JSONString(file.string()) + "}");
  EXPECT_EQ(read.canonical_paths, Strings{real});
  EXPECT_TRUE(read.inferred_paths.empty());
  EXPECT_TRUE(read.declared_command.empty());

  // Another tool declares by the shape of its input: absolute texts under
  // the path keys and lists, each once.
  const std::string mcp_input = R"({"path":)" + JSONString(file.string()) + R"(,"paths":[)" +
                                JSONString(file.string()) +
                                R"(,"/srv/b","rel/c"],"cmd":"  ","query":"/etc/passwd"})";
  hookwire::Event mcp = t.Frame("mcp__fs__stat", mcp_input);
  EXPECT_EQ(mcp.canonical_paths, (Strings{real, "/srv/b"}));
  EXPECT_TRUE(mcp.inferred_paths.empty());
  EXPECT_TRUE(mcp.declared_command.empty());

  // Without declared paths an MCP input's text values are inferred.
  hookwire::Event search = t.Frame("mcp__fs__search", R"({"query":"/etc/passwd","note":"see /x"})");
  EXPECT_TRUE(search.canonical_paths.empty());
  EXPECT_EQ(search.inferred_paths, Strings{"/etc/passwd"});

  // An input that cannot be read declares and infers nothing.
  hookwire::Event bad = t.Frame("Read", R"({"file_path":7})");
  EXPECT_TRUE(bad.canonical_paths.empty());
  EXPECT_TRUE(bad.inferred_paths.empty());
}

TEST(HookInferPathsE2E, ProgramsLinkingToAnotherNameAreResolved) {
  InferE2E t;
  t.Executable(t.libexec / "python3.12");
  fs::create_symlink(t.libexec / "python3.12", t.bin / "py");
  t.Executable(t.libexec / "git-real");
  fs::create_symlink(t.libexec / "git-real", t.bin / "git");
  t.Executable(t.bin / "make");
  t.env.SetEnv("PATH", t.bin.string());

  hookwire::Event e = t.Frame("Bash", BashInput("make all && py -V; git status"));
  EXPECT_EQ(e.command_words_status, "ok");
  ASSERT_EQ(e.command_words.size(), 3u);
  EXPECT_EQ(e.resolved_programs, (std::vector<hookwire::ResolvedProgram>{{1, "py", "python3.12"},
                                                                          {2, "git", "git-real"}}));
  EXPECT_FALSE(e.resolved_programs_truncated);

  // A PATH set for the command makes the search meaningless: no entry.
  hookwire::Event assigned = t.Frame("Bash", BashInput("PATH=" + t.bin.string() + " git status"));
  EXPECT_EQ(assigned.command_words_status, "ok");
  ASSERT_EQ(assigned.command_words.size(), 1u);
  EXPECT_TRUE(assigned.resolved_programs.empty());
  EXPECT_FALSE(assigned.resolved_programs_truncated);
}

}  // namespace
}  // namespace tovra::hook
