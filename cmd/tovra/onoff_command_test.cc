#include "cmd/tovra/onoff_command.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

template <class F>
Outcome Capture(F run) {
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  const int code = run(io);
  return {code, out.str(), err.str()};
}

class FakeRunner final : public OnOffRunner {
 public:
  std::map<std::string, Result<int>> results;
  bool app_exists = false;
  std::vector<std::string> ran;
  Result<int> Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    ran.push_back(line);
    auto it = results.find(program);
    return it == results.end() ? Result<int>(0) : it->second;
  }
  bool Exists(const std::string& path) override { return app_exists && path == kAgentApp; }
};

TEST(OnOffCommands, RefuseOnThisBuildWithOrWithoutArguments) {
  struct Case {
    bool on;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {true, {}, "error: 'tovra on' must be run as root.\n  sudo tovra on\n"},
      {true, {"--now", "x"}, "error: 'tovra on' must be run as root.\n  sudo tovra on\n"},
      {false, {}, "error: 'tovra off' must be run as root.\n  sudo tovra off\n"},
      {false, {"-f"}, "error: 'tovra off' must be run as root.\n  sudo tovra off\n"},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    paths::ResetCacheForTest();
    const Outcome o = Capture([&](Streams& io) { return c.on ? RunOn(c.args, io) : RunOff(c.args, io); });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(env.Path("ProgramData/Tovra"))) << "nothing created";
    paths::ResetCacheForTest();
  }
}

TEST(OnOffCommands, OffAsSuperuser) {
  struct Case {
    const char* name;
    Result<int> pkill;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"killed", 0, "NE proxy disabled.\nES extension killed.\nRun 'sudo tovra on' to re-enable.\n", ""},
      {"not running", 1, "NE proxy disabled.\nES extension not running.\nRun 'sudo tovra on' to re-enable.\n", ""},
      {"other status", 2, "NE proxy disabled.\nRun 'sudo tovra on' to re-enable.\n",
       "warning: pkill ES failed: exit status 2\n"},
      {"could not run", Fail(Error("exec: \"pkill\": not found")), "NE proxy disabled.\nRun 'sudo tovra on' to re-enable.\n",
       "warning: pkill ES failed: exec: \"pkill\": not found\n"},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    FakeRunner runner;
    runner.results.emplace("pkill", c.pkill);
    OnOffEnv e{.allowed = true, .control_dir = env.Path("etc/tovra").string(), .runner = &runner};
    const Outcome o = Capture([&](Streams& io) { return RunOffWith(e, io); });
    EXPECT_EQ(o.code, 0) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(runner.ran, std::vector<std::string>{"pkill -x TovraEndpointExtension"});
    EXPECT_EQ(testutil::ReadFile(env.Path("etc/tovra/ne-control")), R"({"action":"disable"})");
  }
}

TEST(OnOffCommands, OnAsSuperuser) {
  struct Case {
    const char* name;
    bool app;
    Result<int> open;
    std::string out, err;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"no agent application", false, 0, "NE proxy enabled.\n", "", 0},
      {"relaunched", true, 0, "NE proxy enabled.\nTovraAgent relaunched (re-activating ES extension).\n", "", 1},
      {"relaunch fails", true, 1, "NE proxy enabled.\n", "warning: failed to relaunch TovraAgent: exit status 1\n", 1},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    FakeRunner runner;
    runner.app_exists = c.app;
    runner.results.emplace("open", c.open);
    OnOffEnv e{.allowed = true, .control_dir = env.Path("etc/tovra").string(), .runner = &runner};
    const Outcome o = Capture([&](Streams& io) { return RunOnWith(e, io); });
    EXPECT_EQ(o.code, 0) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(runner.ran.size(), c.runs) << c.name;
    const std::string body = testutil::ReadFile(env.Path("etc/tovra/ne-control"));
    EXPECT_EQ(body, R"({"action":"enable"})");
    EXPECT_EQ(body.size(), 19u);
  }
}

TEST(OnOffCommands, ControlFileWriteNeverFollowsALinkAndKeepsItsModes) {
  testutil::TempEnv env;
  const fs::path dir = env.Path("etc/tovra");
  fs::create_directories(dir);
  testutil::WriteFile(env.Path("victim"), "untouched");
  fs::create_symlink(env.Path("victim"), dir / ".ne-control.tmp");  // a stale or planted temporary name
  ASSERT_TRUE(WriteControlFile(dir.string(), R"({"action":"disable"})"));
  EXPECT_EQ(testutil::ReadFile(env.Path("victim")), "untouched");
  EXPECT_EQ(testutil::ReadFile(dir / "ne-control"), R"({"action":"disable"})");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "ne-control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  fs::remove(dir / "ne-control");
  fs::create_symlink(env.Path("victim"), dir / "ne-control");
  const Status linked = WriteControlFile(dir.string(), R"({"action":"enable"})");  // a link as the file is refused
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Text().starts_with("write " + (dir / "ne-control").string() + ": "))
      << linked.error().Text();
  EXPECT_EQ(testutil::ReadFile(env.Path("victim")), "untouched");
}

TEST(OnOffCommands, UnwritableControlFolderStopsBeforeTheExtension) {
  testutil::TempEnv env;
  testutil::WriteFile(env.Path("etc"), "a file where the folder goes");
  FakeRunner runner;
  OnOffEnv e{.allowed = true, .control_dir = env.Path("etc/tovra").string(), .runner = &runner};
  const Outcome o = Capture([&](Streams& io) { return RunOffWith(e, io); });
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: failed to write control file: mkdir " + env.Path("etc/tovra").string() + ": "))
      << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(runner.ran.empty());
}

}  // namespace
}  // namespace tovra::cmd
