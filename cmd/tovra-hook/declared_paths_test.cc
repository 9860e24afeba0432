// The declared paths of file tools as every path of the hook program sends
// them: absolute against the call's working folder and home, links
// resolved, whatever the agent wrote.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/claude.h"
#include "cmd/tovra-hook/cursor.h"
#include "cmd/tovra-hook/ship.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/paths/paths.h"
#include "internal/testutil/json_text.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using testutil::JSONString;
using testing::FakeDaemon;
using testing::RunBinary;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// A temporary tree: HOME (the test env's) with .ssh, a project folder D with
// a link sshlink to HOME/.ssh.
struct Tree {
  testutil::TempEnv env;
  std::string home, d, socket;
  Tree() {
    paths::ResetCacheForTest();
    fs::create_directories(env.Path("home/.ssh"));
    fs::create_directories(env.Path("project"));
    fs::create_directories(env.Path("spool"));
    home = fs::canonical(env.Path("home")).string();
    d = fs::canonical(env.Path("project")).string();
    socket = env.Path("hook.sock").string();
    fs::create_symlink(home + "/.ssh", d + "/sshlink");
    env.SetEnv("HOME", home);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", env.Path("spool").string());
    env.UnsetEnv("CLAUDE_PROJECT_DIR");
    env.UnsetEnv("USERPROFILE");
  }
  ~Tree() { paths::ResetCacheForTest(); }
};

TEST(DeclaredPathsE2E, WritesReachTheDaemonAsTheRealPathsTheyCreate) {
  Tree t;
  struct Case {
    std::string file_path, want;
  };
  const std::vector<Case> cases = {
      {"out.txt", t.d + "/out.txt"},
      {"sshlink/new_key", t.home + "/.ssh/new_key"},
      {"~/.ssh/authorized_keys", t.home + "/.ssh/authorized_keys"},
      {"../home/.ssh/new_key", t.home + "/.ssh/new_key"},
      {t.d + "/sub/../sshlink/k", t.home + "/.ssh/k"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon(t.socket, FakeDaemon::Verdict(R"({"version":1,"mode":"shadow","decision":"allow"})"));
    const std::string payload = R"({"session_id":"s-paths","cwd":)" + JSONString(t.d) +
                                R"(,"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":)" +
                                JSONString(c.file_path) + R"(,"content":"k"}})";
    auto r = RunBinary({"--claude", "--enforce", "--socket", t.socket}, payload);
    EXPECT_EQ(r.code, 0) << r.err;
    auto bodies = daemon.WaitBodies(1);
    ASSERT_EQ(bodies.size(), 1u) << c.file_path;
    hookwire::Event e;
    ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[0], &e)) << bodies[0].substr(0, 200);
    EXPECT_EQ(e.canonical_paths, Strings{c.want}) << c.file_path;
    EXPECT_TRUE(e.inferred_paths.empty()) << c.file_path;
  }
}

TEST(DeclaredPathsTest, ExtractIntentAnchorsOnTheCallsFolders) {
  Tree t;
  const Analysis& a = DefaultAnalysis();
  // Repeats stay for the tools that declare paths by name, and go for the
  // others.
  auto [edit, edit_cmd] =
      ExtractIntent(a, "Edit", R"({"file_path":"a.txt","file_paths":["./a.txt","sshlink/x"]})", t.d, t.home);
  EXPECT_EQ(edit, (Strings{t.d + "/a.txt", t.d + "/a.txt", t.home + "/.ssh/x"}));
  EXPECT_TRUE(edit_cmd.empty());
  const std::string mcp_input =
      R"({"paths":[)" + JSONString(t.d + "/sshlink/k") + "," + JSONString(t.home + "/.ssh/k") + "]}";
  auto [mcp, mcp_cmd] = ExtractIntent(a, "mcp__fs__write", mcp_input, t.d, t.home);
  EXPECT_EQ(mcp, Strings{t.home + "/.ssh/k"});
  // No working folder: a relative path is kept as given.
  auto [bare, bare_cmd] = ExtractIntent(a, "Write", R"({"file_path":"out.txt"})", "", "");
  EXPECT_EQ(bare, Strings{"out.txt"});
}

TEST(DeclaredPathsTest, CursorAndShipPathsAnchorToo) {
  Tree t;
  HookProcess proc;
  auto read = CursorToHookEvent(
      proc, R"({"hook_event_name":"beforeReadFile","cwd":)" + JSONString(t.d) + R"(,"file_path":"sshlink/id"})",
      "host");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->canonical_paths, Strings{t.home + "/.ssh/id"});

  // A ship-path adapter that left its path relative.
  envelope::Event env;
  env.tool_name = "write_file";
  env.cwd = t.d;
  env.canonical_paths = {"out.txt", "/srv/x"};
  env.tool_input = R"({"file_path":"out.txt"})";
  const hookwire::Event e = EnvelopeToHookEvent(DefaultAnalysis(), "gemini-cli", envelope::Phase::kPre, env);
  EXPECT_EQ(e.canonical_paths, (Strings{t.d + "/out.txt", "/srv/x"}));
  // Declared by the hook's own reading of the input.
  env.canonical_paths.clear();
  env.tool_name = "Write";
  const hookwire::Event own = EnvelopeToHookEvent(DefaultAnalysis(), "gemini-cli", envelope::Phase::kPre, env);
  EXPECT_EQ(own.canonical_paths, Strings{t.d + "/out.txt"});
}

}  // namespace
}  // namespace tovra::hook
