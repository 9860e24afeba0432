#include "internal/hookverdict/declared_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/hookverdict/daemon_sources.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/pack_for_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookverdict {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(DeclaredPathsFor, RelativeAndHomePathsAreMadeAbsolute) {
  testutil::TempEnv env;
  const std::string d = fs::canonical(env.root()).string();
  const std::string home = d + "/home", work = d + "/work";
  fs::create_directories(home + "/.ssh");
  fs::create_directories(work);
  fs::create_symlink(home + "/.ssh", work + "/sshlink");

  hookwire::Event e;
  e.tool_name = "Write";
  e.cwd = work;
  e.home = home;
  e.canonical_paths = {"out.txt", "~/.ssh/authorized_keys", "sshlink/new_key", "../home/.ssh/k", "/srv/a/../b", ""};
  EXPECT_EQ(DeclaredPathsFor(e), (Strings{work + "/out.txt", home + "/.ssh/authorized_keys", home + "/.ssh/new_key",
                                          home + "/.ssh/k", "/srv/a/../b", ""}))
      << "absolute paths are the sender's and stay as sent";

  // Without the folders to anchor on, the paths stay as sent.
  hookwire::Event bare = e;
  bare.cwd.clear();
  bare.home.clear();
  EXPECT_EQ(DeclaredPathsFor(bare), bare.canonical_paths);
}

TEST(DeclaredPathsFor, APathRuleMeetsARelativeWriteFromASenderThatLeftItSo) {
  testutil::TempEnv env;
  const std::string d = fs::canonical(env.root()).string();
  fs::create_directories(d + "/home/.ssh");
  fs::create_directories(d + "/work");
  fs::create_symlink(d + "/home/.ssh", d + "/work/sshlink");

  packwire::Match ssh;
  ssh.path_prefixes = {"~/.ssh/"};
  packwire::Match out;
  out.path_suffixes = {"/out.txt"};
  const packwire::Pack pack =
      packwire::testing::TestPack({packwire::testing::TestRule("ssh", ssh), packwire::testing::TestRule("out", out)});

  struct Case {
    std::string path, want;  // want: the rule found, empty for none
  };
  const std::vector<Case> cases = {
      {"sshlink/new_key", "ssh"},
      {"~/.ssh/authorized_keys", "ssh"},
      {"../home/.ssh/new_key", "ssh"},
      {"out.txt", "out"},
      {"notes.txt", ""},
  };
  for (const Case& c : cases) {
    hookwire::Event e;
    e.tool_name = "Write";
    e.cwd = d + "/work";
    e.home = d + "/home";
    e.canonical_paths = {c.path};
    e.tool_input = R"({"file_path":"x"})";
    const packwire::EvalResult r =
        packwire::Evaluate(pack, PackEventOf(e, DaemonWords{}, nullptr), packwire::testing::kTestNow);
    Strings ids;
    for (const packwire::Finding& f : r.findings) ids.push_back(f.rule_id);
    EXPECT_EQ(ids, c.want.empty() ? Strings{} : Strings{c.want}) << c.path;
  }
}

}  // namespace
}  // namespace tovra::hookverdict
