// This build's approval platform end to end, without the daemon: the launcher
// starts the stand-in helper as the session's user, the channel verifies and
// welcomes it deny-only, the administrator pins its key through the
// administrator pipe, the helper reconnects enrolled and allows a request
// with its presence key.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approval/channel/channel.h"
#include "internal/approval/pipe/admin.h"
#include "internal/approval/platform/host_platform.h"
#include "internal/approval/presence_verifier.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::channel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNobody = 65534;

class HostPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the launcher starts the helper as another user";
    paths::ResetCacheForTest();
    // The helper runs as nobody: it must reach the pipe and its own folder.
    ::chmod(env_.root().c_str(), 0755);
    std::filesystem::create_directories(env_.Path("ProgramData/tray-standin"));
    ::chmod(env_.Path("ProgramData").c_str(), 0755);
    ::chmod(env_.Path("ProgramData/tray-standin").c_str(), 0777);
    std::filesystem::create_directories(env_.Path("ProgramData/Tovra/platform"));
    std::ofstream(env_.Path("ProgramData/Tovra/platform/sessions.table")) << "# session user attach lock\n"
                                                                             "65534 65534 console unlocked\n";
    presence::KeyStoreOptions ko;
    auto ks = presence::KeyStore::Open(env_.Path("keys/presence-keys.json").string(), ko);
    ASSERT_TRUE(ks);
    keys_ = std::shared_ptr<presence::KeyStore>(std::move(*ks));
    Config c;
    c.presence = std::make_shared<PresenceRegistry>(keys_);
    c.recheck = [](const RecheckInput& in) { return RecheckResult{false, in.policy_hash, std::nullopt}; };
    broker_ = std::make_unique<Broker>(std::move(c));
    platform::HostApprovalPlatform::Options po;
    po.helper_path = TOVRA_TRAY_STANDIN;
    po.info = [this](const std::string& s) {
      std::lock_guard lock(mu_);
      logs_.push_back(s);
    };
    host_ = std::make_shared<platform::HostApprovalPlatform>(po);
    host_->SessionEventsLive();
  }
  void TearDown() override {
    if (ch_) ch_->Stop(3s);
    if (broker_) (void)broker_->Shutdown(task::WithTimeout(task::Background(), 3s));
  }
  // The helper channel on this build's platform, over the test's broker.
  void StartChannel() {
    ChannelOptions o;
    o.broker = broker_.get();
    o.keys = keys_.get();
    host_->Fill(o.platform);
    ch_ = Channel::Start(std::move(o), std::string(pipe::kHelperPipe));
  }
  std::string StandinLog() {
    std::ifstream in(env_.Path("ProgramData/tray-standin/log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  testutil::TempEnv env_;
  std::shared_ptr<presence::KeyStore> keys_;
  std::unique_ptr<Broker> broker_;
  std::shared_ptr<platform::HostApprovalPlatform> host_;
  std::shared_ptr<Channel> ch_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(HostPlatformTest, EnrollThroughTheAdministratorPipeThenAllow) {
  std::ofstream(env_.Path("ProgramData/tray-standin/decision")) << "allow\n";
  StartChannel();
  ASSERT_NE(ch_, nullptr);
  EXPECT_TRUE(host_->ActiveUnlocked("65534"));

  // Not yet approved: welcomed deny-only, its key offered.
  ASSERT_TRUE(WaitFor([&] { return StandinLog().find("welcome enrolled=false") != std::string::npos; }))
      << StandinLog();
  EXPECT_NE(StandinLog().find("start uid=65534"), std::string::npos);
  EXPECT_NE(StandinLog().find("reason=enrollment requires attestation on this platform"), std::string::npos);
  auto admin = pipe::DialAdmin(pipe::kAdminPipe, pipe::kServiceName, 1s);
  ASSERT_TRUE(admin) << admin.error().Text();
  auto list = (*admin)->Call("list");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->offers.size(), 1u);
  EXPECT_EQ(list->offers[0].user_sid, "65534");
  EXPECT_EQ(list->offers[0].session, "65534");
  auto approved = (*admin)->Call("approve", "65534", list->offers[0].fingerprint);
  ASSERT_TRUE(approved) << approved.error().Text();

  // The approval closed the helper's connection; it reconnects and is pinned.
  ASSERT_TRUE(WaitFor([&] { return StandinLog().find("welcome enrolled=true") != std::string::npos; }))
      << StandinLog();
  ASSERT_TRUE(keys_->Get("65534"));
  EXPECT_EQ(keys_->Get("65534")->Fingerprint(), list->offers[0].fingerprint);
  EXPECT_TRUE(ch_->HasDeliverableHelper("65534"));

  IssueRequest r;
  r.mode = Mode::kRetry;
  r.digest_input = DigestInput{"host", "65534", "s", "claude-code", "Bash", R"({"command":"make deploy"})", "/w",
                               "rule-1", "pack:1"};
  r.os_session = "65534";
  r.tool_use_id = "tu-1";
  r.peer = PeerCred{0, 42, 43, "65534"};
  r.wait_ms = 60000;
  auto issued = broker_->Issue(r);
  ASSERT_TRUE(issued) << issued.error().Text();
  ch_->Deliver(*broker_->ViewOf(issued->id));
  ASSERT_TRUE(WaitFor([&] { return broker_->StatusOf(issued->id)->status == "approved"; })) << StandinLog();
  EXPECT_NE(StandinLog().find("request " + issued->id + " tool=Bash"), std::string::npos);

  auto launched = (*admin)->Call("launch_sessions");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->launched, 0) << "one helper per session";
  (*admin)->Close();
}

TEST_F(HostPlatformTest, AProcessNotLaunchedIsRefused) {
  std::ofstream(env_.Path("ProgramData/tray-standin/mode")) << "exit\n";
  StartChannel();
  ASSERT_NE(ch_, nullptr);
  std::filesystem::remove(env_.Path("ProgramData/tray-standin/mode"));
  // The same program, started by the test rather than the launcher.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(TOVRA_TRAY_STANDIN, TOVRA_TRAY_STANDIN, nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return ch_->Counters()["approvals_helper_peer_refused"] >= 1; }));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(ch_->HelperCount(), 0);
  EXPECT_EQ(StandinLog().find("welcome"), std::string::npos);
}

TEST(HostPlatformRefusals, EndpointAndMissingHelper) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  platform::HostApprovalPlatform::Options po;
  po.helper_path = env.Path("none/tovra-tray").string();
  auto host = std::make_shared<platform::HostApprovalPlatform>(po);
  auto ep = host->ListenApproval("/tmp/x/approval.sock");
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(),
            "approval: endpoint \"/tmp/x/approval.sock\" is not \\\\.\\pipe\\tovra-approval \u2014 no approval channel");
  auto missing = host->ListenApproval(pipe::kHelperPipe);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("approval: helper " + po.helper_path + " not installed (stat "))
      << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().ends_with(") \u2014 Deny-only"));
  EXPECT_FALSE(std::filesystem::exists(env.Path("ProgramData/Tovra/run/tovra-approval.sock")));
  auto peer = host->VerifyApprovalPeer(nullptr);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().Text(), "approval: no helper launcher");
}

}  // namespace
}  // namespace tovra::approval::channel
