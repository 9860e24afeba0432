#include "internal/onboard/harness_binary.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFile;

class HarnessBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(env_.root()) / "profiles/dev";
    fs::create_directories(home_);
  }
  std::string At(const std::string& rel) { return (home_ / rel).string(); }
  void Exe(const std::string& rel) { WriteFile(home_ / rel, "#!/bin/sh\n"); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((home_ / rel).parent_path());
    fs::create_symlink(target, home_ / rel);
  }

  testutil::TempEnv env_;
  fs::path home_;
};

TEST_F(HarnessBinaryTest, Resolution) {
  Exe("AppData/Roaming/npm/claude.cmd");
  EXPECT_EQ(ResolveHarnessBinary("claude", home_.string()).value(), At("AppData/Roaming/npm/claude.cmd"));

  // A link out of the install roots is refused and the next candidate tried.
  Exe("Downloads/codex");
  Link(".local/bin/codex", At("Downloads/codex"));
  Exe(".cargo/bin/codex");
  EXPECT_EQ(ResolveHarnessBinary("codex", home_.string()).value(), At(".cargo/bin/codex"));
  auto refused = ContainedHarnessBinary(At(".local/bin/codex"), HarnessInstallRootsFor(home_.string()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            At(".local/bin/codex") + " resolves to " + At("Downloads/codex") + ", outside every harness install root");

  // A link into another per-user root is accepted as its target; the same
  // program reached twice is listed once.
  fs::remove(home_ / ".local/bin/codex");
  Link(".local/bin/codex", At(".cargo/bin/codex"));
  EXPECT_EQ(HarnessBinaryCandidates("codex", home_.string()), std::vector<std::string>{At(".cargo/bin/codex")});
}

TEST_F(HarnessBinaryTest, ContainmentCases) {
  Exe(".local2/codex");
  Exe(".local/bin/codex");
  fs::create_directories(home_ / ".local/bin/dir");
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string want;  // the resolved path, or the error's text
  };
  const std::vector<Case> cases = {
      {At(".local/bin/codex"), {At(".local") + "/"}, At(".local/bin/codex")},
      {At(".local/bin/codex"), {At(".local/./")}, At(".local/bin/codex")},
      {At(".local2/codex"), {At(".local")}, At(".local2/codex") + " resolves to " + At(".local2/codex") +
                                                ", outside every harness install root"},
      {At(".local/bin/dir"), {At(".local")}, At(".local/bin/dir") + " resolves to " + At(".local/bin/dir") +
                                                 ", which is not a regular file"},
  };
  for (const Case& c : cases) {
    auto got = ContainedHarnessBinary(c.path, c.roots);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.path;
  }
  EXPECT_FALSE(ContainedHarnessBinary(At("nothing"), {At("")}).has_value());
}

TEST_F(HarnessBinaryTest, OtherNamesAndHomes) {
  EXPECT_TRUE(HarnessBinaryCandidates("gemini", home_.string()).empty());
  auto gemini = ResolveHarnessBinary("gemini", home_.string());
  ASSERT_FALSE(gemini.has_value());
  EXPECT_TRUE(Is(gemini.error(), kErrNotAProbedHarness));
  EXPECT_EQ(gemini.error().Text(), "\"gemini\": not a harness binary a probe runs");

  // Without a usable home only the system folders are searched; the
  // not-found text names them.
  EXPECT_EQ(HarnessInstallDirsFor("relative/home").size(), 2u);
  auto none = ResolveHarnessBinary("codex", "relative/home");
  ASSERT_FALSE(none.has_value());
  const std::string sys = env_.Path("sysroot").string();
  EXPECT_EQ(none.error().Text(), "codex: not found in " + sys + "/usr/local/bin, " + sys + "/usr/bin");

  fs::create_directories(home_ / ".nvm/versions/node/v22/bin");
  auto dirs = HarnessInstallDirsFor(home_.string());
  EXPECT_EQ(dirs.back(), At(".nvm/versions/node/v22/bin"));
}

}  // namespace
}  // namespace tovra::onboard
