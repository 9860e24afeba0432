#include "internal/progres/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::progres {
namespace {

using namespace std::chrono_literals;
using hookwire::CommandWord;
using hookwire::ResolvedProgram;

CommandWord Word(std::string prog, std::vector<std::string> env = {}) {
  CommandWord w;
  w.prog = std::move(prog);
  w.env = std::move(env);
  return w;
}

// A file system of links: find_program answers from `found` (a name or path
// to a path), real_path from `links` (a path to its target, else itself).
struct FakeFS {
  std::map<std::string, std::string> found;
  std::map<std::string, std::string> links;
  std::vector<std::string> lookups;

  Options Opts(std::string cwd = "/work", bool fold = false) {
    Options o;
    o.cwd = std::move(cwd);
    o.fold = fold;
    o.find_program = [this](std::string_view name) -> std::optional<std::string> {
      lookups.emplace_back(name);
      auto it = found.find(std::string(name));
      if (it == found.end()) return std::nullopt;
      return it->second;
    };
    o.real_path = [this](std::string_view path) -> std::optional<std::string> {
      if (path == "/broken") return std::nullopt;
      auto it = links.find(std::string(path));
      return it == links.end() ? std::string(path) : it->second;
    };
    return o;
  }
};

TEST(Resolve, Table) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<CommandWord> words;
    std::string cwd = "/work";
    bool fold = false;
    std::vector<ResolvedProgram> want;
    std::vector<std::string> lookups;
  };
  const std::vector<Case> cases = {
      {"same name, folded", "git status", {Word("git")}, "/work", true, {}, {"git"}},
      {"link to another name", "ls; py x", {Word("ls"), Word("py")}, "/work", true, {{1, "py", "python3.12"}},
       {"ls", "py"}},
      {"no fold keeps case and .exe", "py x", {Word("py")}, "/work", false, {{0, "py", "python3.12.exe"}}, {"py"}},
      {"PATH for the command", "PATH=/tmp/x git", {Word("git", {"PATH=/tmp/x"})}, "/work", false, {}, {}},
      {"PATH in the command word's env", "git", {Word("git", {"A=1", "PATH=/tmp/x"})}, "/work", false, {}, {}},
      {"PATH= too short to count", "git", {Word("git", {"PATH"})}, "/work", false, {{0, "git", "git-real"}},
       {"git"}},
      {"relative after cd", "cd sub && ./run.sh", {Word("run.sh")}, "/work", false, {}, {}},
      {"relative joined to cwd", "./run.sh", {Word("run.sh")}, "/work", false, {{0, "run.sh", "runner"}},
       {"/work/run.sh"}},
      {"relative with relative cwd", "./run.sh", {Word("run.sh")}, "work", false, {}, {}},
      {"absolute used unchanged", "/usr/bin/py", {Word("py")}, "", false, {{0, "py", "python3.12.exe"}},
       {"/usr/bin/py"}},
      {"bare name after PATH change", "export PATH=/opt/bin:$PATH; tool", {Word("tool")}, "/work", false, {},
       {}},
      {"unaligned word keeps the cursor", "a; git; git", {Word("git"), Word("zz"), Word("git")}, "/work", false,
       {{0, "git", "git-real"}, {2, "git", "git-real"}}, {"git"}},
      {"alignment wraps to the start", "git", {Word("x"), Word("git")}, "/work", false,
       {{1, "git", "git-real"}}, {"git"}},
      {"not found", "nope", {Word("nope")}, "/work", false, {}, {"nope"}},
      {"link fails", "broken", {Word("broken")}, "/work", false, {}, {"broken"}},
      {"empty command", "", {Word("git")}, "/work", false, {}, {}},
      {"no command words", "git", {}, "/work", false, {}, {}},
  };
  for (const Case& c : cases) {
    FakeFS fs;
    fs.found = {{"git", "/usr/bin/git"}, {"py", "/usr/bin/py"}, {"/usr/bin/py", "/usr/bin/py"},
                {"ls", "/bin/ls"},       {"/work/run.sh", "/work/run.sh"}, {"broken", "/broken"},
                {"tool", "/opt/bin/tool"}};
    fs.links = {{"/usr/bin/py", "/usr/lib/Python3.12.EXE"},
                {"/usr/bin/git", "/usr/lib/git-core/git-real"},
                {"/work/run.sh", "/srv/runner"}};
    if (c.fold) {
      fs.links["/usr/bin/git"] = "/opt/Git/cmd/GIT.exe";
      fs.links["/usr/bin/py"] = "/usr/lib/python3.12.EXE";
    } else {
      fs.links["/usr/bin/py"] = "/usr/lib/python3.12.exe";
    }
    auto r = Resolve(c.command, c.words, fs.Opts(c.cwd, c.fold));
    EXPECT_EQ(r.programs, c.want) << c.name;
    EXPECT_FALSE(r.truncated) << c.name;
    EXPECT_EQ(fs.lookups, c.lookups) << c.name;
  }
}

TEST(Resolve, ThirtyThreeWordsAreTruncated) {
  std::string command;
  std::vector<CommandWord> words;
  for (int i = 0; i < 33; ++i) {
    command += "p" + std::to_string(i) + "; ";
    words.push_back(Word("p" + std::to_string(i)));
  }
  FakeFS fs;
  auto r = Resolve(command, words, fs.Opts());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(fs.lookups.size(), 32u);
  EXPECT_EQ(fs.lookups.back(), "p31");

  command.resize(command.rfind("p32"));
  words.pop_back();
  fs.lookups.clear();
  EXPECT_FALSE(Resolve(command, words, fs.Opts()).truncated);
  EXPECT_EQ(fs.lookups.size(), 32u);
}

// A program the line runs twice is looked up once and reported for both of
// its command words; the same name after a cd or as another path is its own
// lookup.
TEST(Resolve, RepeatedProgramIsLookedUpOnce) {
  FakeFS fs;
  fs.found = {{"py", "/bin/py"}, {"/work/py", "/work/py"}};
  fs.links = {{"/bin/py", "/opt/python3.12"}, {"/work/py", "/opt/python3.11"}};
  auto r = Resolve("py a; py b | ./py c; py d",
                   std::vector<CommandWord>{Word("py"), Word("py"), Word("py"), Word("py")}, fs.Opts());
  EXPECT_EQ(fs.lookups, (std::vector<std::string>{"py", "/work/py"}));
  ASSERT_EQ(r.programs.size(), 4u);
  EXPECT_EQ(r.programs[0].resolved, "python3.12");
  EXPECT_EQ(r.programs[1].resolved, "python3.12");
  EXPECT_EQ(r.programs[2].resolved, "python3.11");
  EXPECT_EQ(r.programs[3].resolved, "python3.12");
}

TEST(Resolve, TimeBudget) {
  struct Case {
    std::chrono::milliseconds step;
    std::chrono::milliseconds budget;
    std::size_t examined;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {15ms, 0ms, 1, true},   // the default 20 ms: 15 passes, 30 does not
      {25ms, 0ms, 0, true},   // past the budget before the first word
      {10ms, 0ms, 2, false},  // 10 and 20 ms: not over the budget
      {15ms, 40ms, 2, false},
  };
  for (const Case& c : cases) {
    FakeFS fs;
    Options o = fs.Opts();
    o.time_budget = c.budget;
    auto t = std::chrono::steady_clock::time_point{};
    o.now = [&t, step = c.step] { return t += step; };
    auto r = Resolve("a; b", std::vector<CommandWord>{Word("a"), Word("b")}, o);
    EXPECT_EQ(fs.lookups.size(), c.examined) << c.step.count();
    EXPECT_EQ(r.truncated, c.truncated) << c.step.count();
  }
}

class PathLookup : public ::testing::Test {
 protected:
  PathLookup() {
    for (const char* v : {"ProgramData", "ProgramFiles", "TOVRA_USER_PROFILES", "HOME"}) {
      env_.SetEnv(v, env_.root().string());
    }
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(other_);
  }
  void Exec(const std::filesystem::path& p) {
    testutil::WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  testutil::TempEnv env_;
  std::filesystem::path bin_ = env_.Path("bin");
  std::filesystem::path other_ = env_.Path("other");
};

TEST_F(PathLookup, FindsExecutableRegularFiles) {
  Exec(bin_ / "tool");
  Exec(other_ / "tool");
  testutil::WriteFile(other_ / "plain", "x");
  ::chmod((other_ / "plain").c_str(), 0644);
  Exec(other_ / "plain2");
  std::filesystem::create_directories(bin_ / "dir");
  const std::string list = "relative:" + bin_.string() + "::" + other_.string();
  EXPECT_EQ(FindOnPath("tool", list), (bin_ / "tool").string());
  EXPECT_EQ(FindOnPath("plain", list), std::nullopt);
  EXPECT_EQ(FindOnPath("dir", list), std::nullopt);
  EXPECT_EQ(FindOnPath("plain2", list), (other_ / "plain2").string());
  EXPECT_EQ(FindOnPath("missing", list), std::nullopt);
  EXPECT_EQ(FindOnPath((other_ / "tool").string(), ""), (other_ / "tool").string());
  EXPECT_EQ(FindOnPath((other_ / "plain").string(), list), std::nullopt);
  EXPECT_EQ(FindOnPath("", list), std::nullopt);
}

TEST_F(PathLookup, DefaultLookupFollowsLinks) {
  Exec(other_ / "python3.12");
  std::filesystem::create_symlink(other_ / "python3.12", bin_ / "py");
  Exec(bin_ / "git");
  env_.SetEnv("PATH", bin_.string());
  Options o;
  o.cwd = env_.root().string();
  auto r = Resolve("py x; git status; PATH=/x py", std::vector<CommandWord>{Word("py"), Word("git"), Word("py")},
                   o);
  EXPECT_EQ(r.programs, (std::vector<ResolvedProgram>{{0, "py", "python3.12"}}));
  EXPECT_FALSE(r.truncated);
}

// The default lookups answer as FindOnPath on PATH followed by realpath(3),
// whatever the PATH entries and the files found are.
TEST_F(PathLookup, DefaultLookupAnswersAsFindOnPathAndRealpath) {
  namespace fs = std::filesystem;
  Exec(other_ / "python3.12");
  Exec(other_ / "tool");
  Exec(bin_ / "git");
  testutil::WriteFile(bin_ / "plain", "x");
  ::chmod((bin_ / "plain").c_str(), 0644);
  fs::create_directories(bin_ / "dir");
  fs::create_symlink(other_ / "python3.12", bin_ / "py");
  fs::create_symlink("../other/tool", bin_ / "rel");
  fs::create_symlink(other_ / "gone", bin_ / "dangle");
  fs::create_symlink(bin_ / "dir", bin_ / "dirlink");
  fs::create_symlink(other_, env_.Path("linked"));
  const std::string path = "relative::" + env_.Path("missing").string() + ":" + env_.Path("linked").string() +
                           "/:" + bin_.string() + ":" + bin_.string() + "/../bin:/:" + other_.string();
  env_.SetEnv("PATH", path);
  const std::vector<std::string> names = {"git", "py", "rel", "dangle", "dirlink", "plain", "dir", "tool",
                                          "python3.12", "missing", ".", "..", (bin_ / "py").string()};
  std::string command;
  std::vector<CommandWord> words;
  for (const std::string& n : names) {
    command += n + " x; ";
    words.push_back(Word(fs::path(n).filename().string()));
  }
  Options plain;
  plain.cwd = env_.root().string();
  plain.find_program = [&](std::string_view name) { return FindOnPath(name, path); };
  plain.real_path = [](std::string_view p) -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (::realpath(std::string(p).c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
  };
  Options defaults;
  defaults.cwd = plain.cwd;
  const Resolution want = Resolve(command, words, plain);
  const Resolution got = Resolve(command, words, defaults);
  EXPECT_EQ(got.programs, want.programs);
  EXPECT_EQ(got.truncated, want.truncated);
  EXPECT_FALSE(want.programs.empty());
}

}  // namespace
}  // namespace tovra::progres
