#include "internal/hooklistener/listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hooklistener/test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hooklistener {
namespace {

using testing::Frame;
using testing::kDefaultVerdictBody;

class ListenerTest : public testing::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    sock_ = env_.Path("hooks/sub/hook.sock").string();
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
  }
  std::unique_ptr<hookpipe::Conn> Dial() {
    auto c = hookpipe::Dial(sock_, std::chrono::seconds(2));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  // Sends bytes and reads everything the daemon answers until it closes.
  std::string RoundTrip(std::string_view bytes) {
    auto c = Dial();
    if (!c) return "<no dial>";
    if (!bytes.empty()) EXPECT_TRUE(c->Write(std::span<const char>(bytes.data(), bytes.size())));
    std::string out;
    char buf[4096];
    c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (;;) {
      auto n = c->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Waits until every accepted connection has an outcome.
  void Settle(Listener& l) {
    for (int i = 0; i < 500 && l.Snapshot().in_flight != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  testutil::TempEnv env_;
  std::string sock_;
  Intake in_;
};

TEST_F(ListenerTest, OverrideSocketAnswersAndIdentifiesItsPeers) {
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  EXPECT_EQ(l.path(), sock_);
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(env_.Path("hooks/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The peer (this test, as root) is identified on the override socket too,
  // so it is admitted and answered.
  const std::string body =
      fmt::format(R"({{"v":"1","tool_name":"Bash","platform":"claude-code","parent_pid":{}}})", ::getpid());
  EXPECT_EQ(RoundTrip(Frame(body)), Frame(kDefaultVerdictBody));
  Settle(l);
  HookSocketStats s = l.Snapshot();
  EXPECT_TRUE(s.listening);
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(s.routed, 1u);
  EXPECT_EQ(s.in_flight, 0);
  EXPECT_EQ(*MarshalHookSocketStats(s),
            R"({"listening":true,"accepted":1,"no_frame":0,"rejected":0,"routed":1,"unaccounted":0,"in_flight":0,"mode":"","mode_fallback":false,"saturated_seconds":0})");
  EXPECT_EQ(Lines().back(), "hook: listening on " + sock_);

  lane.Cancel();
  l.Wait();
  EXPECT_FALSE(l.Snapshot().listening);
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

TEST_F(ListenerTest, BadFramesAndSilentPeersReleaseTheirSlots) {
  in_.read_deadline_override = std::chrono::milliseconds(150);
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  struct Case {
    const char* name;
    std::string bytes;
    bool close_early;  // hang up without waiting for the deadline
  };
  const std::vector<Case> cases = {
      {"oversized", hookwire::FrameHeader(hookwire::kEventFrameLimit + 1), false},
      {"truncated", hookwire::FrameHeader(100) + std::string(50, 'x'), false},
      {"slow writer past the read deadline", std::string("\0\0", 2), false},
      {"disconnects at once", "", true},
  };
  for (const Case& c : cases) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    if (!c.bytes.empty()) ASSERT_TRUE(conn->Write(std::span<const char>(c.bytes.data(), c.bytes.size())));
    if (c.close_early) {
      (void)conn->Close();
      continue;
    }
    char buf[8];
    conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto n = conn->Read(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(n && *n == 0) << c.name << ": the daemon answered or never closed";
  }
  for (int i = 0; i < 500 && l.Snapshot().accepted < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Settle(l);
  HookSocketStats s = l.Snapshot();
  EXPECT_EQ(s.accepted, 4u);
  EXPECT_EQ(s.rejected, 2u);
  EXPECT_EQ(s.no_frame, 2u);
  EXPECT_EQ(s.in_flight, 0);
  lane.Cancel();
  l.Wait();
}

TEST_F(ListenerTest, AtMost256HandlersAtOnce) {
  in_.read_deadline_override = std::chrono::seconds(20);
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  std::vector<std::unique_ptr<hookpipe::Conn>> held;
  for (int i = 0; i < kHookSlots + 1; ++i) held.push_back(Dial());
  for (int i = 0; i < 500 && l.Snapshot().accepted < static_cast<std::uint64_t>(kHookSlots); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HookSocketStats s = l.Snapshot();
  EXPECT_EQ(s.accepted, static_cast<std::uint64_t>(kHookSlots));
  EXPECT_EQ(s.in_flight, kHookSlots);
  // One ends: the waiting one is accepted.
  (void)held.front()->Close();
  for (int i = 0; i < 500 && l.Snapshot().accepted <= static_cast<std::uint64_t>(kHookSlots); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(l.Snapshot().accepted, static_cast<std::uint64_t>(kHookSlots) + 1);
  // The lane ends while handlers still wait for their frames: Wait returns
  // once they reach their deadlines or their peers go.
  held.clear();
  lane.Cancel();
  l.Wait();
  EXPECT_EQ(l.Snapshot().in_flight, 0);
}

TEST_F(ListenerTest, NeverReplacesWhatIsNotAStaleSocket) {
  std::filesystem::create_directories(env_.Path("hooks/sub"));
  // A regular file at the path is somebody's: it stays, and nothing listens.
  testutil::WriteFile(sock_, "keep me");
  {
    Listener l(in_);
    EXPECT_FALSE(l.Start(task::Background()));
    EXPECT_EQ(testutil::ReadFile(sock_), "keep me");
    EXPECT_NE(Lines().back().find("hook: listen " + sock_ + ": "), std::string::npos) << Lines().back();
  }
  std::filesystem::remove(sock_);

  // A live listener at the path: the second daemon refuses and the first
  // one keeps answering.
  Intake other;
  Listener first(other);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(first.Start(lane));
  {
    Listener second(in_);
    EXPECT_FALSE(second.Start(task::Background()));
  }
  const std::string body =
      fmt::format(R"({{"v":"1","tool_name":"Bash","parent_pid":{}}})", ::getpid());
  EXPECT_EQ(RoundTrip(Frame(body)), Frame(kDefaultVerdictBody));
  lane.Cancel();
  first.Wait();

  // A stale socket nobody answers is replaced.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  Listener third(in_);
  task::Context lane3 = task::WithCancel(task::Background());
  EXPECT_TRUE(third.Start(lane3));
  EXPECT_EQ(RoundTrip(Frame(body)), Frame(kDefaultVerdictBody));
  lane3.Cancel();
  third.Wait();
}

TEST_F(ListenerTest, FailingAcceptsBackOff) {
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  auto pending = Dial();
  ASSERT_TRUE(pending);
  // Wait until the pending connection has been handled, then make every
  // further accept fail for want of descriptors.
  for (int i = 0; i < 500 && l.Snapshot().accepted < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The client's socket exists before the limit drops; it connects after, so
  // the daemon's accept of it finds no descriptor left.
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::uint64_t before = l.accept_failures();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t failures = l.accept_failures() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // 5 + 10 + 20 + 40 + 80 + 160 ms: a handful of tries per loop, not a spin.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 8u * kAcceptLoops);
  pending.reset();
  ::close(waiting);
  lane.Cancel();
  l.Wait();
}

TEST(Saturation, RunsAndTheLaneIssue) {
  clock::Fake clk(std::chrono::system_clock::time_point(std::chrono::hours(1000)));
  HookSaturation s(clk);
  EXPECT_FALSE(s.SinceNow().has_value());
  const clock::Time start = clk.Now();
  for (int i = 0; i < 12; ++i) {
    s.BeginWait(clk.Now());
    clk.Advance(std::chrono::milliseconds(100));
    s.EndWait(clk.Now());
    clk.Advance(std::chrono::milliseconds(900));  // gap of exactly one second: the run goes on
  }
  auto run = s.SinceNow();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->first.mono, start.mono);
  std::optional<LaneIssue> issue = s.IssueNow();
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->category, "agent_hook");
  EXPECT_EQ(issue->duration_seconds, 12);
  EXPECT_EQ(issue->message,
            "agent_hook: the hook accept loop has waited for a free handler slot (all 256 held), with gaps under 1s, "
            "for 12s: the kernel refuses hook connections past its backlog, and tovra-hook fails open");
  clk.Advance(std::chrono::milliseconds(101));  // over a second since the last wait ended
  EXPECT_FALSE(s.SinceNow().has_value());
  s.BeginWait(clk.Now());  // a gap over a second starts a new run
  EXPECT_EQ(s.SinceNow()->first.mono, clk.Now().mono);
  EXPECT_FALSE(s.IssueNow().has_value());
  s.Stop();
  EXPECT_FALSE(s.SinceNow().has_value());
}

}  // namespace
}  // namespace tovra::hooklistener
