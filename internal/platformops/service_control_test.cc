#include "internal/platformops/service_control.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"

namespace tovra::platformops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

TEST(EscapeArg, FollowsTheCommandLineRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"daemon", "daemon"},
      {"/opt/Tovra/tovra", "/opt/Tovra/tovra"},
      {"/srv/my tools/tovra", "\"/srv/my tools/tovra\""},
      {"a\tb", "\"a\tb\""},
      {"say\"hi", "say\\\"hi"},
      {"back\\slash", "back\\slash"},
      {"two\\\\\"q", "two\\\\\\\\\\\"q"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"q \" x\\", "\"q \\\" x\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeArg(c.in), c.out) << c.in;
}

TEST(CommandLineProgram, TakesTheFirstPath) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/opt/Tovra/tovra daemon --port 9090", "/opt/Tovra/tovra"},
      {"  \"/opt/My Tovra/tovra\" daemon", "/opt/My Tovra/tovra"},
      {"\"/opt/unclosed path/tovra", "/opt/unclosed path/tovra"},
      {"\"\"\"", ""},
      {"/bin/tovra", "/bin/tovra"},
      {"\t/bin/tovra\targ ", "/bin/tovra\targ"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLineProgram(c.in), c.out) << c.in;
}

class FileServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.root = env_.Path("platform").string();
    program_ = env_.Path("bin/tovra").string();
    WriteFile(program_, "#!/bin/sh\n");
    ::chmod(program_.c_str(), 0755);
    auto m = ConnectFileServiceManager(layout_);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    mgr_ = std::move(*m);
  }
  std::string RecordFile() const { return env_.Path("platform/services/TovraProxy.json").string(); }

  TempEnv env_;
  StoreLayout layout_;
  std::string program_;
  std::unique_ptr<ServiceManager> mgr_;
};

TEST_F(FileServiceManagerTest, LifecycleOfAService) {
  EXPECT_TRUE(Is(mgr_->Open("TovraProxy").error(), kErrServiceDoesNotExist));
  EXPECT_TRUE(Is(mgr_->Query("TovraProxy").error(), kErrServiceDoesNotExist));

  ServiceConfig config;
  config.display_name = "Tovra Proxy";
  config.description = "desc";
  config.command_line = program_ + " daemon --port 9090 --api-port 8080";
  ASSERT_TRUE(mgr_->Create("TovraProxy", config).has_value());
  EXPECT_TRUE(Is(mgr_->Create("TovraProxy", config).error(), kErrServiceExists));
  ASSERT_TRUE(mgr_->Open("TovraProxy").has_value());
  EXPECT_EQ(*mgr_->Query("TovraProxy"), ServiceState::kStopped);
  EXPECT_TRUE(Is(mgr_->Stop("TovraProxy").error(), kErrServiceNotActive));

  ASSERT_TRUE(mgr_->SetRecoveryActions("TovraProxy", {{5000ms, 5000ms}, 0s}).has_value());
  ASSERT_TRUE(mgr_->SetRecoveryActionsOnNonCrashFailures("TovraProxy", true).has_value());
  ASSERT_TRUE(mgr_->Start("TovraProxy").has_value());
  EXPECT_EQ(*mgr_->Query("TovraProxy"), ServiceState::kRunning);
  EXPECT_TRUE(Is(mgr_->Start("TovraProxy").error(), kErrServiceAlreadyRunning));

  // The record is plain JSON that later commands can read.
  auto doc = json::ParseOwned(ReadFile(RecordFile()));
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->Root();
  EXPECT_EQ(root.FindExact("name")->String(), "TovraProxy");
  EXPECT_EQ(root.FindExact("command_line")->String(), config.command_line);
  EXPECT_EQ(root.FindExact("account")->String(), "LocalSystem");
  EXPECT_EQ(root.FindExact("start_type")->String(), "automatic");
  EXPECT_EQ(root.FindExact("recovery_actions")->size(), 2u);
  EXPECT_TRUE(root.FindExact("recovery_on_non_crash_failures")->Bool());
  EXPECT_EQ(root.FindExact("state")->String(), "running");

  auto got = mgr_->QueryConfig("TovraProxy");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->command_line, config.command_line);
  EXPECT_EQ(got->display_name, "Tovra Proxy");

  auto stopped = mgr_->Stop("TovraProxy");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, ServiceState::kStopped);
  ASSERT_TRUE(mgr_->Delete("TovraProxy").has_value());
  EXPECT_TRUE(Is(mgr_->Delete("TovraProxy").error(), kErrServiceDoesNotExist));
  EXPECT_FALSE(fs::exists(RecordFile()));
}

TEST_F(FileServiceManagerTest, StartNeedsAnExecutableProgram) {
  ServiceConfig config;
  config.command_line = env_.Path("bin/absent").string() + " daemon";
  ASSERT_TRUE(mgr_->Create("TovraProxy", config).has_value());
  auto st = mgr_->Start("TovraProxy");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Text();
  EXPECT_EQ(*mgr_->Query("TovraProxy"), ServiceState::kStopped);
}

TEST_F(FileServiceManagerTest, AMalformedRecordIsUnreadableButInstalled) {
  WriteFile(RecordFile(), "{\"name\": \"TovraProxy\", \"state\": \"dancing\"}");
  EXPECT_TRUE(mgr_->Open("TovraProxy").has_value());
  auto cfg = mgr_->QueryConfig("TovraProxy");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(Is(cfg.error(), kErrBadServiceRecord));
  WriteFile(RecordFile(), "{\"name\": \"Other\", \"state\": \"stopped\"}");
  EXPECT_TRUE(Is(mgr_->QueryConfig("TovraProxy").error(), kErrBadServiceRecord));
  WriteFile(RecordFile(), "not json");
  EXPECT_TRUE(Is(mgr_->Query("TovraProxy").error(), kErrBadServiceRecord));
}

TEST_F(FileServiceManagerTest, EventSourceRegistrationIsARegistryKey) {
  ASSERT_TRUE(mgr_->RegisterEventSource("TovraProxy", "%SystemRoot%\\System32\\EventCreate.exe").has_value());
  // Registering again replaces the registration.
  ASSERT_TRUE(mgr_->RegisterEventSource("TovraProxy", "%SystemRoot%\\System32\\EventCreate.exe").has_value());
  EXPECT_EQ(
      ReadFile(env_.Path("platform/event-log/Application/TovraProxy.json")),
      "{\n  \"EventMessageFile\": \"%SystemRoot%\\\\System32\\\\EventCreate.exe\",\n  \"TypesSupported\": 7\n}\n");
  ASSERT_TRUE(mgr_->RemoveEventSource("TovraProxy").has_value());
  EXPECT_FALSE(fs::exists(env_.Path("platform/event-log/Application/TovraProxy.json")));
  EXPECT_TRUE(mgr_->RemoveEventSource("TovraProxy").has_value());
}

TEST_F(FileServiceManagerTest, RefusesNamesThatAreNotNames) {
  for (std::string name : {"", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(mgr_->Open(name).has_value()) << name;
    EXPECT_FALSE(mgr_->Create(name, {}).has_value()) << name;
    EXPECT_FALSE(mgr_->RegisterEventSource(name, "m").has_value()) << name;
  }
  EXPECT_FALSE(fs::exists(env_.Path("platform/x.json")));
}

TEST(ConnectFileServiceManager, RefusesAStoreBehindALink) {
  TempEnv env;
  fs::create_directories(env.Path("elsewhere"));
  fs::create_symlink(env.Path("elsewhere"), env.Path("platform"));
  auto m = ConnectFileServiceManager(StoreLayout{env.Path("platform").string()});
  EXPECT_FALSE(m.has_value());
}

}  // namespace
}  // namespace tovra::platformops
