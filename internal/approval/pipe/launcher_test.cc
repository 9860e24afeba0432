#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approval/pipe/helper_peer.h"
#include "internal/approval/pipe/launcher.h"
#include "internal/approval/pipe/tokens.h"
#include "internal/clock/clock.h"
#include "internal/platform/accounts.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::pipe {
namespace {

using namespace std::chrono_literals;

TEST(RelaunchDelayTest, Backoff) {
  int consecutive = 0;
  std::vector<std::int64_t> got;
  for (int i = 0; i < 8; ++i) {
    consecutive = NextConsecutive(consecutive, 5s);
    got.push_back(RelaunchDelay(consecutive - 1).count());
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  consecutive = NextConsecutive(consecutive, 300s);
  EXPECT_EQ(RelaunchDelay(consecutive - 1).count(), 1);
  EXPECT_EQ(NextConsecutive(3, 299s), 4);
}

TEST(HelperEnvironmentTest, CleanedAndPinned) {
  std::vector<std::string> env = {"LD_PRELOAD=/x.so", "ld_library_path=/y", "dotnet_root=/z", "COR_ENABLE=1",
                                  "=C:=C:\\work", "HOME=/home/a", "Path=/evil", "PATH=/evil2", "KEEP=1"};
  auto got = PinSystemPath(CleanEnvironment(env));
  EXPECT_EQ(got, (std::vector<std::string>{"=C:=C:\\work", "HOME=/home/a", "KEEP=1", "PATH=" + SystemPath()}));
  testutil::TempEnv t;
  t.SetEnv("LANG", "C.UTF-8");
  LaunchUser u;
  u.account = "alice";
  u.home = "/home/alice";
  auto h = HelperEnvironment(u);
  EXPECT_NE(std::find(h.begin(), h.end(), "USER=alice"), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), "ProgramData=" + t.Path("ProgramData").string()), h.end()) << h[4];
  EXPECT_EQ(h.back(), "PATH=" + SystemPath());
}

LaunchUser Root() {
  auto a = platform::AccountByUID(::geteuid());
  LaunchUser u;
  u.uid = a->uid;
  u.gid = a->gid;
  u.groups = a->groups;
  u.user = {std::to_string(a->uid), a->name};
  u.home = a->home;
  u.account = a->name;
  return u;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    dir_ = env_.Path("ProgramData").string() + "/tray-standin";
    std::filesystem::create_directories(dir_);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string Log() {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Launcher::Options Opts(const std::string& path) {
    Launcher::Options o;
    o.helper_path = path;
    o.user_token = [](std::uint32_t) -> Result<LaunchUser> { return Root(); };
    o.sessions = []() -> Result<std::vector<std::uint32_t>> { return std::vector<std::uint32_t>{0, 7}; };
    o.logf = [this](const std::string& s) {
      std::lock_guard lock(mu_);
      logs_.push_back(s);
    };
    return o;
  }
  testutil::TempEnv env_;
  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(LauncherTest, BackoffOnAFakeClockAndStop) {
  Write("mode", "exit");
  clock::Fake clk(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int64_t> delays;
  auto o = Opts(TOVRA_TRAY_STANDIN);
  o.clock = &clk;
  o.wait_stop = [&](std::chrono::nanoseconds d) {
    std::lock_guard lock(m);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    cv.notify_all();
    return delays.size() >= 8;  // then stop relaunching
  };
  auto l = Launcher::New(o);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Start(), 1) << "session 0 is refused, session 7 started";
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return delays.size() >= 8; }));
  }
  (*l)->Stop();
  (*l)->Stop();
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  auto again = (*l)->EnsureSession(7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "approvalpipe: launcher stopped");
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(logs_.begin(), logs_.end(),
                      "approval: launch helper in session 0: approvalpipe: session 0 has no interactive user"),
            logs_.end());
  bool exited = false;
  for (const auto& s : logs_) exited = exited || (s.starts_with("approval: helper in session 7 exited (code 3 after ") &&
                                                  s.ends_with("relaunch in 1m0s"));
  EXPECT_TRUE(exited);
}

TEST_F(LauncherTest, ImageTrustRefusals) {
  // Writable by others: refused before anything starts.
  const std::string copy = env_.Path("tray-copy").string();
  std::filesystem::copy_file(TOVRA_TRAY_STANDIN, copy);
  ::chmod(copy.c_str(), 0777);
  auto l = Launcher::New(Opts(copy));
  ASSERT_TRUE(l);
  auto r = (*l)->EnsureSession(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "approvalpipe: refusing to launch " + copy +
                                  ": approvalpipe: helper image mode 777 lets others write it");
  auto missing = Launcher::New(Opts(env_.Path("none").string()));
  auto m = (*missing)->EnsureSession(7);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("approvalpipe: open helper image " + env_.Path("none").string() + ": "));
  std::filesystem::create_symlink(TOVRA_TRAY_STANDIN, env_.Path("link"));
  auto linked = Launcher::New(Opts(env_.Path("link").string()));
  EXPECT_FALSE((*linked)->EnsureSession(7)) << "a link is not followed";
}

TEST_F(LauncherTest, PeerCheckOfLaunchedAndOtherProcesses) {
  auto ln = Listen(kHelperPipe, [](std::uint32_t, std::uint32_t) { return 7u; });
  ASSERT_TRUE(ln);
  auto l = Launcher::New(Opts(TOVRA_TRAY_STANDIN));
  ASSERT_TRUE(l);
  HelperConns conns;
  // The session of a process on this machine: its uid (no audit session).
  PIDSessionOf session_of = [](std::uint32_t, std::uint32_t) { return 7u; };

  ASSERT_TRUE(*(*l)->EnsureSession(7));
  EXPECT_FALSE(*(*l)->EnsureSession(7)) << "one helper per session";
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c);
  std::shared_ptr<Conn> conn = std::move(*c);
  auto id = VerifyAndTrack(conn, l->get(), &conns, session_of);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->os_user, std::to_string(::geteuid()));
  EXPECT_EQ(id->session_id, "7");
  EXPECT_TRUE(id->peer_key.starts_with("pid=" + std::to_string(conn->Client().pid) + " created="));

  // Another session seen for the process: the token check refuses it.
  auto other_session = VerifyHelperPeer(*conn, **l, [](std::uint32_t, std::uint32_t) { return 8u; });
  ASSERT_FALSE(other_session);
  EXPECT_TRUE(Is(other_session.error(), kErrHelperTokens));
  EXPECT_EQ(conns.Drop(id->os_user), 1);
  EXPECT_TRUE(conn->Closed());

  // A process this launcher did not start.
  auto self = Dial(kHelperPipe, 1s);
  ASSERT_TRUE(self);
  auto mine = (*ln)->Accept();
  ASSERT_TRUE(mine);
  auto refused = VerifyHelperPeer(**mine, **l, session_of);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrPeerNotLaunched));
  EXPECT_EQ(refused.error().Text(), fmt::format("{}: pid={} creation={}", kErrPeerNotLaunched.text, ::getpid(),
                                                (*mine)->Client().creation));
  EXPECT_FALSE(VerifyAndTrack(conn, nullptr, &conns, session_of));
  (*l)->Stop();
}

TEST_F(LauncherTest, ACopiedImageRunningInTheLaunchedProcessIsRefused) {
  const std::string copy = env_.Path("tray-copy").string();
  std::filesystem::copy_file(TOVRA_TRAY_STANDIN, copy);
  ::chmod(copy.c_str(), 0755);
  Write("mode", "exec " + copy);
  auto ln = Listen(kHelperPipe, [](std::uint32_t, std::uint32_t) { return 7u; });
  ASSERT_TRUE(ln);
  auto l = Launcher::New(Opts(TOVRA_TRAY_STANDIN));
  ASSERT_TRUE(*(*l)->EnsureSession(7));
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c);
  auto r = VerifyHelperPeer(**c, **l, [](std::uint32_t, std::uint32_t) { return 7u; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrPeerImage)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("running \"" + copy + "\", launched "), std::string::npos) << r.error().Text();
  (*l)->Stop();
}

// A clock whose first reading waits to be let go. The launcher reads it once
// the helper runs and before the helper's record is kept.
class HeldClock : public clock::Clock {
 public:
  clock::Time Now() override {
    std::unique_lock lock(mu_);
    if (!read_) {
      read_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return clock::System().Now();
  }
  void WaitRead() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return read_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_ = false, released_ = false;
};

TEST_F(LauncherTest, AHelperThatConnectsBeforeItsLaunchIsRecordedIsServed) {
  auto ln = Listen(kHelperPipe, [](std::uint32_t, std::uint32_t) { return 7u; });
  ASSERT_TRUE(ln);
  HeldClock clk;
  auto o = Opts(TOVRA_TRAY_STANDIN);
  o.clock = &clk;
  auto l = Launcher::New(o);
  ASSERT_TRUE(l);
  std::thread launch([&] { EXPECT_TRUE(*(*l)->EnsureSession(7)); });
  clk.WaitRead();
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c);
  // The helper is connected and its launch not yet kept: the check waits.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    clk.Release();
  });
  auto r = VerifyHelperPeer(**c, **l, [](std::uint32_t, std::uint32_t) { return 7u; });
  EXPECT_TRUE(r) << r.error().Text();
  release.join();
  launch.join();
  (*l)->Stop();
}

TEST_F(LauncherTest, LogoffEndsTheHelperWithoutRelaunch) {
  auto ln = Listen(kHelperPipe);
  ASSERT_TRUE(ln);
  auto l = Launcher::New(Opts(TOVRA_TRAY_STANDIN));
  ASSERT_TRUE(*(*l)->EnsureSession(7));
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c);
  const auto pid = (*c)->Client().pid;
  const auto created = (*c)->Client().creation;
  EXPECT_NE((*l)->Lookup(pid, created), nullptr);
  EXPECT_EQ((*l)->Lookup(pid, created + 1), nullptr) << "a reused pid is another process";
  EXPECT_EQ((*l)->Lookup(0, created), nullptr);
  (*l)->OnSessionChange(kSessionLogoff, 7);
  for (int i = 0; i < 200 && (*l)->Lookup(pid, created) != nullptr; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*l)->Lookup(pid, created), nullptr);
  (*l)->OnSessionChange(kSessionLogon, 7);
  auto c2 = (*ln)->Accept();
  ASSERT_TRUE(c2);
  EXPECT_NE((*c2)->Client().pid, pid);
  (*l)->Stop();
}

}  // namespace
}  // namespace tovra::approval::pipe
