#include "internal/hooklistener/listener.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hookadmit/enforcement.h"
#include "internal/hooklistener/test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hooklistener {
namespace {

using testing::Frame;
using testing::kDefaultVerdictBody;

// Connects to path as a raw client; -1 when nobody listens.
int RawDial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon has closed or shut down its end: the peer reads end of stream.
bool ClosedByDaemon(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Connections of another account: a forked child that drops to uid and gid
// 65534, opens n connections to path (sending `first_bytes` on each, pausing
// after the first so that it is clearly the oldest), and holds them until the
// crowd is destroyed. The child makes only system calls.
class Crowd {
 public:
  static constexpr int kMax = 512;

  Crowd(const std::string& path, int n, std::string first_bytes, std::chrono::milliseconds after_first)
      : bytes_(std::move(first_bytes)) {
    int cmd[2], res[2];
    if (::pipe(cmd) != 0 || ::pipe(res) != 0) return;
    const char* p = path.c_str();
    const long pause_ns = static_cast<long>(std::chrono::nanoseconds(after_first).count());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(res[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      static int fds[kMax];
      int connected = 0;
      for (int i = 0; i < n && i < kMax; ++i) {
        fds[i] = RawDial(p);
        if (fds[i] < 0) continue;
        ++connected;
        if (!bytes_.empty()) (void)!::send(fds[i], bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
        if (i == 0 && pause_ns > 0) {
          timespec ts{pause_ns / 1000000000L, pause_ns % 1000000000L};
          ::nanosleep(&ts, nullptr);
        }
      }
      (void)!::write(res[1], &connected, sizeof connected);
      for (char c; ::read(cmd[0], &c, 1) == 1 && c == 'p';) {
        static int closed[kMax + 1];
        int k = 0;
        for (int i = 0; i < n && i < kMax; ++i) {
          if (fds[i] >= 0 && ClosedByDaemon(fds[i])) closed[1 + k++] = i;
        }
        closed[0] = k;
        (void)!::write(res[1], closed, sizeof(int) * static_cast<std::size_t>(k + 1));
      }
      ::_exit(0);
    }
    ::close(cmd[0]);
    ::close(res[1]);
    cmd_ = cmd[1];
    res_ = res[0];
    if (pid_ > 0 && ::read(res_, &connected_, sizeof connected_) != sizeof connected_) connected_ = -1;
  }
  ~Crowd() {
    if (cmd_ >= 0) ::close(cmd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (res_ >= 0) ::close(res_);
  }
  int connected() const { return connected_; }
  // The indices of the child's connections that the daemon has closed.
  std::vector<int> Closed() {
    std::vector<int> out;
    if (::write(cmd_, "p", 1) != 1) return out;
    int k = 0;
    if (::read(res_, &k, sizeof k) != sizeof k) return out;
    out.resize(static_cast<std::size_t>(k));
    for (int& i : out) {
      if (::read(res_, &i, sizeof i) != sizeof i) break;
    }
    return out;
  }

 private:
  std::string bytes_;
  pid_t pid_ = -1;
  int cmd_ = -1;
  int res_ = -1;
  int connected_ = 0;
};

// Judges that hold every frame until released.
class HeldJudges final : public Judges {
 public:
  Judgement Decide(const hookwire::Event&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return {hookwire::Allow(), "", ""};
  }
  hookwire::Verdict AttachNotices(const hookwire::Event&, hookwire::Verdict v) override { return v; }
  std::uint64_t AdmissionAnchorIdent(std::int64_t, std::int64_t) override { return 0; }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};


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
    if (!bytes.empty()) {
      EXPECT_TRUE(c->Write(std::span<const char>(bytes.data(), bytes.size())));
    }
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
    for (int i = 0; i < 2500 && l.Snapshot().in_flight != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn->Write(std::span<const char>(c.bytes.data(), c.bytes.size())));
    }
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
  // The pending connection's handler has read its peer's processes (files
  // under /proc) once it asks for the credential; from then on it only waits
  // for the frame, and no descriptor of it can free up under the floor.
  std::atomic<bool> identified{false};
  in_.peer_cred_override = [&](const hookpipe::Conn& c) {
    identified.store(true);
    return hookadmit::PeerUID(c);
  };
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  auto pending = Dial();
  ASSERT_TRUE(pending);
  // Wait until the pending connection has been handled, then make every
  // further accept fail for want of descriptors.
  for (int i = 0; i < 500 && (l.Snapshot().accepted < 1 || !identified.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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
  // At the floor no thread of this process can open a descriptor, and the
  // sanitizer's type check reads a type it meets for the first time through a
  // pipe: the failing accept's error and the back-off's wait are therefore
  // met once before the limit drops.
  {
    const Error seen = Wrap(Error::FromErrno(EMFILE, ""), "hookpipe: connect");
    EXPECT_FALSE(Is(seen, hookpipe::kErrClosed));
    EXPECT_TRUE(task::SleepFor(lane, std::chrono::nanoseconds(1)));
  }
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

// Peers of another account, each admitted as if logged on; the slot rules go
// by their real uid.
class SlotRulesTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    // The other account reaches the socket through the temporary folder.
    ASSERT_EQ(::chmod(env_.root().c_str(), 0711), 0);
    in_.read_deadline_override = std::chrono::seconds(20);
    in_.peer_cred_override = [](const hookpipe::Conn&) { return std::int64_t{0}; };
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    for (int i = 0; i < 2500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  std::string RootFrame() {
    return Frame(fmt::format(R"({{"v":"1","tool_name":"Bash","platform":"claude-code","parent_pid":{}}})", ::getpid()));
  }
};

TEST_F(SlotRulesTest, AUidOverItsShareIsClosedAtAcceptAndCounted) {
  Listener l(in_);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  auto crowd = std::make_unique<Crowd>(sock_, 100, "", std::chrono::milliseconds(0));
  ASSERT_EQ(crowd->connected(), 100);
  ASSERT_TRUE(WaitFor([&] { return l.Snapshot().accepted + l.uid_over_cap() >= 100; }));
  HookSocketStats s = l.Snapshot();
  EXPECT_EQ(s.accepted, static_cast<std::uint64_t>(kSlotsPerUid));
  EXPECT_EQ(s.in_flight, kSlotsPerUid);
  EXPECT_EQ(l.uid_over_cap(), 100u - kSlotsPerUid);
  EXPECT_EQ(Dropped(DropReasons().slot_uid_over_cap), 100u - kSlotsPerUid);
  EXPECT_EQ(l.slots().Held(65534), kSlotsPerUid);
  EXPECT_EQ(crowd->Closed().size(), 100u - kSlotsPerUid) << "the ones over the share were closed at once";
  bool logged = false;
  for (const std::string& line : Lines()) logged |= line.starts_with("hook: closing connection from uid 65534 at accept");
  EXPECT_TRUE(logged);

  // The rest of the slots still serve everyone else at once.
  EXPECT_EQ(RoundTrip(RootFrame()), Frame(kDefaultVerdictBody));
  EXPECT_EQ(l.evicted(), 0u);

  crowd.reset();
  Settle(l);
  s = l.Snapshot();
  EXPECT_EQ(s.in_flight, 0);
  EXPECT_EQ(s.no_frame, static_cast<std::uint64_t>(kSlotsPerUid));
  // A slot books its frame before it gives its hold back.
  EXPECT_TRUE(WaitFor([&] { return l.slots().Held(65534) == 0; })) << l.slots().Held(65534);
  lane.Cancel();
  l.Wait();
}

TEST_F(SlotRulesTest, AWaitingClientEvictsTheOldestConnectionWithoutAHeader) {
  ListenerOptions opts;
  opts.slots_per_uid = 0;  // one account may fill every slot here
  Listener l(in_, opts);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  // Root's idle connection is the oldest of all, and stays.
  const int root_idle = RawDial(sock_);
  ASSERT_GE(root_idle, 0);
  ASSERT_TRUE(WaitFor([&] { return l.Snapshot().accepted == 1; }));
  // Half a header counts as no header.
  auto crowd = std::make_unique<Crowd>(sock_, kHookSlots - 1, std::string("\0\0", 2), std::chrono::milliseconds(50));
  ASSERT_EQ(crowd->connected(), kHookSlots - 1);
  ASSERT_TRUE(WaitFor([&] { return l.Snapshot().in_flight == kHookSlots; }));

  // Every slot is held: the real call still gets its verdict, in the slot of
  // the crowd's first connection.
  EXPECT_EQ(RoundTrip(RootFrame()), Frame(kDefaultVerdictBody));
  // The watcher counts a round after it closed the victims, and the freed
  // slot may serve the call before that.
  EXPECT_TRUE(WaitFor([&] { return l.evicted() >= 1u; }));
  EXPECT_EQ(l.evicted(), 1u);
  EXPECT_EQ(Dropped(DropReasons().slot_evicted), 1u);
  EXPECT_EQ(crowd->Closed(), std::vector<int>{0});
  EXPECT_FALSE(ClosedByDaemon(root_idle)) << "root's connections are never evicted";
  ASSERT_TRUE(WaitFor([&] { return l.Snapshot().no_frame == 1; })) << "the evicted one ends with no frame";
  HookSocketStats s = l.Snapshot();
  EXPECT_EQ(s.routed, 1u);
  EXPECT_EQ(s.in_flight, kHookSlots - 1) << "the evicted slot served the call and is free again";

  crowd.reset();
  ::close(root_idle);
  Settle(l);
  EXPECT_EQ(l.Snapshot().in_flight, 0);
  lane.Cancel();
  l.Wait();
}

TEST_F(SlotRulesTest, FramesBeingJudgedAreNeverEvicted) {
  auto judges = std::make_shared<HeldJudges>();
  in_.judges = judges;
  struct Releaser {
    HeldJudges& j;
    ~Releaser() { j.Release(); }
  } releaser{*judges};
  ListenerOptions opts;
  opts.slots_per_uid = 0;
  Listener l(in_, opts);
  task::Context lane = task::WithCancel(task::Background());
  ASSERT_TRUE(l.Start(lane));
  auto crowd = std::make_unique<Crowd>(sock_, kHookSlots, RootFrame(), std::chrono::milliseconds(0));
  ASSERT_EQ(crowd->connected(), kHookSlots);
  ASSERT_TRUE(judges->WaitEntered(kHookSlots));

  // A new client knocks while every slot judges a frame: it waits.
  const int waiting = RawDial(sock_);
  ASSERT_GE(waiting, 0);
  testing::WriteAll(waiting, RootFrame());
  std::this_thread::sleep_for(3 * kEvictPoll);
  EXPECT_EQ(l.evicted(), 0u);
  EXPECT_EQ(l.Snapshot().accepted, static_cast<std::uint64_t>(kHookSlots));
  EXPECT_TRUE(crowd->Closed().empty());

  // Once the judges answer, the waiting client is served too.
  judges->Release();
  EXPECT_EQ(testing::ReadAll(waiting), Frame(kDefaultVerdictBody));
  ::close(waiting);
  crowd.reset();
  Settle(l);
  HookSocketStats s = l.Snapshot();
  EXPECT_EQ(s.routed, static_cast<std::uint64_t>(kHookSlots) + 1);
  EXPECT_EQ(s.in_flight, 0);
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
