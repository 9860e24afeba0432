#include "cmd/tovra/daemon_build.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/daemon_flags.h"
#include "cmd/tovra/installer_proxy.h"
#include "cmd/tovra/local_mode.h"
#include "cmd/tovra/scope_roots.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

class RecordingSwitch final : public SystemProxySwitch {
 public:
  void SetSystemProxy(std::string_view p) override { calls.push_back("set " + std::string(p)); }
  void ClearSystemProxy() override { calls.push_back("clear"); }
  std::vector<std::string> calls;
};

class DaemonBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    ResetLocalModeFlagForTest();
    for (auto v : {"TOVRA_LOCAL_MODE", "TOVRA_DEPLOY_TOKEN", "SUDO_USER", "TOVRA_LOG_FILE", "NOTIFY_SOCKET"}) {
      env_.UnsetEnv(v);
    }
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    drops::ResetDefaultForTesting();
    paths::ResetCacheForTest();
  }
  DaemonOptions Options(cloud::DaemonConfig cfg = {}) {
    DaemonOptions o;
    o.version = "v-test";
    o.out = &out_;
    o.err = &err_;
    o.load_config = [this, cfg](std::string_view path) -> Result<cloud::DaemonConfig> {
      asked_ = path;
      if (broken_) return Fail(Error("yaml: line 2: mapping values are not allowed in this context"));
      return cfg;
    };
    o.host_network = [](std::optional<bool>) { return netdetect::HostAddress{}; };
    o.system_proxy = &switch_;
    return o;
  }

  testutil::TempEnv env_;
  std::ostringstream out_, err_;
  std::string asked_;
  bool broken_ = false;
  RecordingSwitch switch_;
};

TEST_F(DaemonBuildTest, BrokenConfigurationIsRefusedWithTheConfigMessage) {
  broken_ = true;
  auto app = NewDaemonApp({"--config", "/etc/x/../tovra/config.yaml"}, Options());
  ASSERT_FALSE(app);
  EXPECT_EQ(ExitCodeOf(app.error()), 1);
  EXPECT_EQ(asked_, "/etc/tovra/config.yaml");
  EXPECT_EQ(err_.str(),
            "tovra: failed to load config /etc/tovra/config.yaml: yaml: line 2: mapping values are not allowed in "
            "this context\n");
}

TEST_F(DaemonBuildTest, NoTokenOutsideLocalModeNamesTheDefaultConfigPath) {
  auto app = NewDaemonApp({"--config", "/somewhere/else.yaml"}, Options());
  ASSERT_FALSE(app);
  EXPECT_EQ(ExitCodeOf(app.error()), 1);
  EXPECT_THAT(err_.str(), HasSubstr("tovra: daemon requires a deploy token — none in the config file (" +
                                    cloud::DefaultConfigPath() + "), in MDM managed preferences (domain io.tovra.agent)"));
}

TEST_F(DaemonBuildTest, LocalModeBannerAndAHubWithItsForwarderAndDropCounter) {
  struct Case {
    std::string env;
    bool config_local;
    std::string token;
    std::string banner_part;
  };
  const std::vector<Case> cases = {
      {"1", false, "", "LOCAL MODE via TOVRA_LOCAL_MODE — CLOUD SYNC DISABLED"},
      {"", true, "", "LOCAL MODE via config file " + cloud::DefaultConfigPath() + " (local_mode: true)"},
      {"true", false, "tok", "A DEPLOY TOKEN IS PRESENT AND IS BEING IGNORED — remove local_mode to enrol.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.banner_part);
    ResetLocalModeFlagForTest();
    err_.str("");
    if (tc.env.empty()) {
      env_.UnsetEnv("TOVRA_LOCAL_MODE");
    } else {
      env_.SetEnv("TOVRA_LOCAL_MODE", tc.env);
    }
    cloud::DaemonConfig cfg;
    cfg.local_mode.value = tc.config_local;
    cfg.token = tc.token;
    auto app = NewDaemonApp({"--port", "9191", "--api-port", "8181"}, Options(cfg));
    ASSERT_TRUE(app) << app.error().Text();
    EXPECT_THAT(err_.str(), HasSubstr(tc.banner_part));
    EXPECT_EQ((*app)->settings().port, 9191);
    EXPECT_EQ((*app)->settings().api_port, 8181);
    EXPECT_EQ((*app)->settings().data_dir, paths::SystemDataDir());
    EXPECT_NE((*app)->parts().forwarder, nullptr);
    EXPECT_NE((*app)->parts().drop_counter, nullptr);
    EXPECT_EQ(drops::Default(), (*app)->parts().drop_counter.get());
    EXPECT_EQ((*app)->memory_warn_bytes(), 805306368u);
    EXPECT_EQ((*app)->InputRecorderStats().state, "absent_in_build");
    EXPECT_EQ((*app)->constructed_release_count(), 2u);  // drop counter stop, input recorder close
    (*app)->parts().drop_counter->Stop();
  }
  // The log file of the machine-wide log folder received the build's lines.
  auto log_text = testutil::ReadFile(paths::LogFile());
  EXPECT_THAT(log_text, HasSubstr("daemon initialized: proxy=:9191, api=:8181, cloud=https://api.tovra.io"));
}

TEST_F(DaemonBuildTest, ClearAndWritePACEndWithExitZeroAfterTheProxySwitch) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  auto clear = NewDaemonApp({"--clear-pac"}, Options());
  ASSERT_FALSE(clear);
  EXPECT_EQ(ExitCodeOf(clear.error()), 0);
  EXPECT_TRUE(asked_.empty());  // before any configuration is read

  env_.SetEnv("SUDO_USER", "../../etc");
  auto write = NewDaemonApp({"--write-pac"}, Options());
  ASSERT_FALSE(write);
  EXPECT_EQ(ExitCodeOf(write.error()), 0);
  const std::string pac = paths::SystemDataDir() + "/proxy.pac";
  EXPECT_EQ(switch_.calls, (std::vector<std::string>{"clear", "set " + pac}));
}

TEST_F(DaemonBuildTest, RefusedArgumentsFailThePrepareWithoutAnExitCode) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "70000"}, "--port \"70000\" is outside 1-65535"},
      {{"--api-port", "-1"}, "--api-port \"-1\" is outside 1-65535"},
      {{"--port", "0"}, "--port \"0\" is outside 1-65535"},
      {{"--profile"}, "--profile needs a value"},
      {{"--profile", "laptop", "--profile=container"}, "--profile given more than once"},
      {{"--profile="}, "--profile has an empty value"},
      {{"--run-mode", "/run/state.json"}, "--run-mode requires --profile container (got profile \"\")"},
      {{"--profile", "container", "--run-mode="}, "--run-mode has an empty value"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto app = NewDaemonApp(args, Options());
    ASSERT_FALSE(app);
    EXPECT_FALSE(ExitCodeOf(app.error()));
    EXPECT_THAT(app.error().Text(), HasSubstr(want));
  }
}

TEST(DaemonFlags, ExactSpellingsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    int port;
    int api_port;
    std::optional<bool> tailscale;
  };
  const std::vector<Case> cases = {
      {{}, 9090, 8080, std::nullopt},
      {{"--port", "abc"}, 9090, 8080, std::nullopt},  // not a number: the default
      {{"--port"}, 9090, 8080, std::nullopt},         // last argument: ignored
      {{"--port=7000"}, 9090, 8080, std::nullopt},    // equals form: unknown, skipped
      {{"-port", "7000"}, 9090, 8080, std::nullopt},
      {{"--port", "7000", "--api-port", "+7001"}, 7000, 7001, std::nullopt},
      {{"--tailscale", "--tailscale=false"}, 9090, 8080, false},
      {{"--tailscale=false", "--tailscale"}, 9090, 8080, true},
  };
  for (const auto& tc : cases) {
    auto f = ScanDaemonFlags(tc.args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->port, tc.port);
    EXPECT_EQ(f->api_port, tc.api_port);
    EXPECT_EQ(f->tailscale, tc.tailscale);
  }
  auto f = ScanDaemonFlags({"--config", "a//b/../c.yaml", "--no-auto-update", "--write-pac", "--api-url", "u"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config_path, "a/c.yaml");
  EXPECT_TRUE(f->no_auto_update);
  EXPECT_TRUE(f->write_pac_only);
  EXPECT_EQ(f->api_url, "u");
}

TEST(InstallerProxy, SudoUserNamesAreCheckedBeforeTheyBecomePaths) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"alice", true}, {"a.b_c-d", true}, {"", false},      {"..", false},   {".", false},
      {"../x", false}, {"a/b", false},    {"-rf", false},   {"a b", false},  {std::string(33, 'a'), false},
      {"a\nb", false}, {"é", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(ValidLoginName(name), ok) << name;
  auto none = [](const std::string&) { return false; };
  auto mac = [](const std::string& p) { return p == "/Users/alice"; };
  EXPECT_EQ(SudoUserHome("alice", none), "/home/alice");
  EXPECT_EQ(SudoUserHome("alice", mac), "/Users/alice");
  EXPECT_EQ(SudoUserHome("../root", none), std::nullopt);

  RecordingSwitch sw;
  EXPECT_EQ(InstallerSystemProxy(true, {}, sw), 0);
  EXPECT_EQ(InstallerSystemProxy(true, {"a.pac", "b.pac"}, sw), 0);
  EXPECT_EQ(InstallerSystemProxy(false, {"a.pac"}, sw), 0);
  EXPECT_EQ(sw.calls, (std::vector<std::string>{"set b.pac", "clear"}));
}

TEST(ScopeRoots, ConsoleHomeThenProcessHomeThenTheNoHomeMarker) {
  auto fixed = [](std::string v) { return [v]() -> Result<std::string> { return v; }; };
  auto failing = []() -> Result<std::string> { return Fail(Error("none")); };
  ScopeRootSources s{fixed("/home/u"), fixed("/root"), fixed("/work"), fixed("/tmp")};
  auto r = ResolveScopeCatalogRoots(s);
  EXPECT_EQ(r.home, "/home/u");
  EXPECT_EQ(r.working_root, "/home/u");
  EXPECT_EQ(r.temp_dir, "/tmp");

  s.console_home = fixed("/var/root/sub");  // below /var/root: not usable
  EXPECT_EQ(ResolveScopeCatalogRoots(s).home, "/root");

  s.console_home = failing;
  s.process_home = fixed("");
  r = ResolveScopeCatalogRoots(s);
  EXPECT_EQ(r.home, std::string(kNoUserHome));
  EXPECT_EQ(r.home.size(), 13u);
  EXPECT_EQ(r.working_root, "/work");
}

}  // namespace
}  // namespace tovra::cmd
