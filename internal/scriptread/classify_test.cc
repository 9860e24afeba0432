#include "internal/scriptread/classify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::scriptread {
namespace {

using Strings = std::vector<std::string>;
const std::string kDyn("\0dyn", 4);

TEST(Classify, Table) {
  struct Case {
    Strings argv;
    Classification want;
  };
  const Classification none;
  const Classification not_literal{.reason = "not_literal"};
  const Classification not_shell{.reason = "interpreter_not_shell"};
  auto shell = [](std::string interp, std::string path) {
    return Classification{.kind = "shell_interpreter", .interpreter = std::move(interp), .path = std::move(path)};
  };
  auto direct = [](std::string path) { return Classification{.kind = "direct_exec", .path = std::move(path)}; };
  const std::vector<Case> cases = {
      {{"bash", "deploy.sh"}, shell("bash", "deploy.sh")},
      {{"/bin/BASH", "-x", "-o", "pipefail", "./d.sh"}, shell("bash", "./d.sh")},
      {{"bash", "-c", "ls"}, not_literal},
      {{"sh", "-s"}, not_literal},
      {{"bash", "-"}, not_literal},
      {{"bash"}, not_literal},
      {{"bash", "--command=x"}, not_literal},
      {{"bash", "--command", "x"}, not_literal},
      {{"bash", "/dev/stdin"}, not_literal},
      {{"bash", "/dev/fd/3"}, not_literal},
      {{"bash", "/proc/self/fd/12"}, not_literal},
      {{"bash", "/dev/fd/x"}, shell("bash", "/dev/fd/x")},
      {{"bash", "--rcfile", "rc", "s.sh"}, shell("bash", "s.sh")},
      {{"bash", "--rcfile=rc", "s.sh"}, shell("bash", "s.sh")},
      {{"bash", "--init-command", "x", "s.sh"}, shell("bash", "s.sh")},
      {{"bash", "--norc", "s.sh"}, shell("bash", "s.sh")},
      {{"bash", "--", "-weird.sh"}, shell("bash", "-weird.sh")},
      {{"zsh", "+o", "x", "+e", "s.zsh"}, shell("zsh", "s.zsh")},
      {{"bash", kDyn, "s.sh"}, not_literal},
      {{"sh", "$SCRIPT"}, not_literal},
      {{"sh", "./a", "b"}, shell("sh", "./a")},
      {{"sh", "a/../x.sh"}, not_literal},
      {{"sh", "../../x.sh"}, shell("sh", "../../x.sh")},
      {{"sh", ""}, not_literal},
      {{"python3", "x.py"}, not_shell},
      {{"/usr/bin/python3.12", "x.py"}, not_shell},
      {{"pypy3"}, not_shell},
      {{"Rscript", "x.R"}, not_shell},
      {{"node", "x.js"}, not_shell},
      {{"/usr/bin/fish", "x.fish"}, not_shell},
      {{"./build.sh"}, direct("./build.sh")},
      {{"build.sh"}, none},
      {{"./a/../build.sh"}, not_literal},
      {{"./dir/"}, not_literal},
      {{"../tools/build.sh"}, direct("../tools/build.sh")},
      {{"./ünï.sh"}, direct("./ünï.sh")},
      {{"./$x"}, not_literal},
      {{"~x.sh"}, none},
      {{"~/bin/x"}, not_literal},
      {{"*.sh"}, none},
      {{"./*.sh"}, not_literal},
      {{kDyn}, not_literal},
      {{"git", "status"}, none},
      {{""}, none},
      {{}, none},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(Classify(c.argv), c.want) << shown;
  }
}

TEST(Classify, FamilyAndReasons) {
  EXPECT_TRUE(IsShellFamily("BASH"));
  EXPECT_TRUE(IsShellFamily("ksh"));
  EXPECT_FALSE(IsShellFamily("fish"));
  EXPECT_FALSE(IsShellFamily("ash"));
  const auto reasons = Reasons();
  ASSERT_EQ(reasons.size(), 16u);
  EXPECT_EQ(reasons.front(), "read");
  EXPECT_EQ(reasons[11], "interpreter_not_shell");
  EXPECT_EQ(reasons.back(), "unsupported_os");
}

}  // namespace
}  // namespace tovra::scriptread
