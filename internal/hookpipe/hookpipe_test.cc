#include "internal/hookpipe/hookpipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hookpipe {
namespace {

using namespace std::chrono_literals;

class HookPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::ResetCacheForTest(); }
  void TearDown() override { paths::ResetCacheForTest(); }
  // A listener on pipe_ with one client connected and accepted.
  struct Connected {
    std::unique_ptr<Listener> ln;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> server;
  };
  void Connect(Connected* out) {
    auto ln = Listener::Listen(pipe_);
    ASSERT_TRUE(ln.has_value());
    out->ln = std::move(*ln);
    auto c = Dial(pipe_, std::chrono::milliseconds(200));
    ASSERT_TRUE(c.has_value());
    out->client = std::move(*c);
    auto s = out->ln->Accept();
    ASSERT_TRUE(s.has_value());
    out->server = std::move(*s);
  }

  testutil::TempEnv env_;
  const std::string pipe_ = std::string(kPipeName);
};

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST_F(HookPipeTest, AddressesMapIntoTheRunFolder) {
  EXPECT_EQ(RunDir(), (env_.root() / "ProgramData/Tovra/run").string());
  EXPECT_EQ(SocketPath(pipe_), (env_.root() / "ProgramData/Tovra/run/tovra-hook.sock").string());
  EXPECT_EQ(SocketPath("/x/y.sock"), "/x/y.sock");
  env_.UnsetEnv("TOVRA_HOOK_SOCKET");
  EXPECT_EQ(HookAddress(), pipe_);
  env_.SetEnv("TOVRA_HOOK_SOCKET", "");
  EXPECT_EQ(HookAddress(), pipe_);
  env_.SetEnv("TOVRA_HOOK_SOCKET", "/tmp/h.sock");
  EXPECT_EQ(HookAddress(), "/tmp/h.sock");
}

TEST_F(HookPipeTest, DialWithoutListenerFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto c = Dial(pipe_, 200ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(IsNotExist(c.error()));
  // The error names the socket dialled, not the pipe name it stands for.
  EXPECT_EQ(c.error().Text(), "hookpipe: dial " + SocketPath(pipe_) + ": No such file or directory");
  auto bad = Dial(std::string("/tmp/a\0b", 8), 10ms);
  EXPECT_TRUE(bad.error().Text().starts_with("hookpipe: pipe name: ")) << bad.error().Text();
}

TEST_F(HookPipeTest, ListenAcceptAndPeerIdentity) {
  auto ln = Listener::Listen(pipe_);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(SocketPath(pipe_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat(RunDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto client = Dial(pipe_, 200ms);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(EncodePeer((*client)->Identity()), -1);  // the client side knows no peer
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  const PeerIdentity id = (*server)->Identity();
  EXPECT_TRUE(id.resolved);
  EXPECT_EQ(id.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(id.uid, ::geteuid());
  EXPECT_EQ(id.system, ::geteuid() == 0);
  EXPECT_EQ(id.user_sid, std::to_string(::geteuid()));
  EXPECT_GT(id.creation, 116444736000000000);
  EXPECT_EQ(id.ClientPID(), ::getpid());
  ASSERT_TRUE(id.PeerProcess().has_value());
  EXPECT_TRUE((*server)->is_pipe());
  EXPECT_EQ((*server)->address(), pipe_);

  // A frame each way over the connection.
  ASSERT_TRUE(hookwire::WriteFrame(**client, R"({"tool_name":"Bash"})"));
  auto body = hookwire::ReadFrame(**server);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"tool_name":"Bash"})");
  ASSERT_TRUE(hookwire::WriteVerdict(**server, hookwire::Allow()));
  auto v = hookwire::ReadVerdict(**client);
  EXPECT_FALSE(v.err.has_value());

  ASSERT_TRUE((*ln)->Close());
  EXPECT_FALSE(std::filesystem::exists(SocketPath(pipe_)));
  EXPECT_TRUE(Is((*ln)->Accept().error(), kErrClosed));
}

TEST_F(HookPipeTest, InjectedSessionSource) {
  ListenOptions opts;
  opts.session_of = [](std::uint32_t, std::uint32_t) { return 7u; };
  auto ln = Listener::Listen(pipe_, opts);
  ASSERT_TRUE(ln.has_value());
  auto client = Dial(pipe_, 200ms);
  ASSERT_TRUE(client.has_value());
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->Identity().session_id, 7u);
  if (::geteuid() != 0) {
    EXPECT_EQ(EncodePeer((*server)->Identity()), kUserPeerBase + 7);
  }
}

TEST_F(HookPipeTest, SquattedNameIsRefusedAndStaleSocketReplaced) {
  auto first = Listener::Listen(pipe_);
  ASSERT_TRUE(first.has_value());
  auto second = Listener::Listen(pipe_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "hookpipe: bind " + pipe_ +
                                       ": Address already in use (a pre-existing instance means the name is squatted)");

  // A socket file left by a listener that is gone.
  const std::string stale = (env_.root() / "stale.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, stale.data(), stale.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  auto again = Listener::Listen(stale);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(HookPipeTest, RunFolderLinkIsRefused) {
  std::filesystem::create_directories(env_.root() / "ProgramData/Tovra");
  std::filesystem::create_directories(env_.root() / "elsewhere");
  std::filesystem::create_directory_symlink(env_.root() / "elsewhere", env_.root() / "ProgramData/Tovra/run");
  auto ln = Listener::Listen(pipe_);
  ASSERT_FALSE(ln.has_value());
  EXPECT_TRUE(ln.error().Text().starts_with("hookpipe: bind " + pipe_)) << ln.error().Text();
}

// A server on the pipe that runs `serve` for its one connection.
class Server {
 public:
  template <class F>
  Server(const std::string& address, F serve) {
    auto ln = Listener::Listen(address);
    EXPECT_TRUE(ln.has_value()) << ln.error().Text();
    ln_ = std::move(*ln);
    thread_ = std::thread([this, serve] {
      auto c = ln_->Accept();
      if (c) serve(**c);
    });
  }
  ~Server() {
    thread_.join();
    (void)ln_->Close();
  }

 private:
  std::unique_ptr<Listener> ln_;
  std::thread thread_;
};

hookwire::VerdictRead Exchange(const std::string& address, std::chrono::milliseconds read_budget) {
  auto c = Dial(address, 200ms);
  EXPECT_TRUE(c.has_value());
  (*c)->SetWriteDeadline(In(200ms));
  EXPECT_TRUE(hookwire::WriteFrame(**c, R"({"v":"1"})"));
  (*c)->SetReadDeadline(In(read_budget));
  return hookwire::ReadVerdict(**c);
}

TEST_F(HookPipeTest, ClientDeadlinesAgainstServers) {
  std::atomic<bool> release{false};
  {
    // Never answers: the read ends at its deadline as a time-out.
    Server s(pipe_, [&](Conn& c) {
      (void)hookwire::ReadFrame(c);
      while (!release) std::this_thread::sleep_for(5ms);
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = Exchange(pipe_, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    release = true;
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(IsTimeout(*got.err)) << got.err->Text();
    EXPECT_EQ(got.err->Text(), "read verdict header: hookpipe: read deadline exceeded");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(got.verdict, hookwire::Allow());
  }
  {
    // Answers slowly but within the budget.
    Server s(pipe_, [](Conn& c) {
      (void)hookwire::ReadFrame(c);
      std::this_thread::sleep_for(100ms);
      hookwire::Verdict v = hookwire::Allow();
      v.mode = "enforce";
      v.decision = "deny";
      (void)hookwire::WriteVerdict(c, v);
    });
    auto got = Exchange(pipe_, 300ms);
    ASSERT_FALSE(got.err.has_value()) << got.err->Text();
    EXPECT_TRUE(got.verdict.ShouldBlock());
  }
  {
    // Answers after the budget: too late, a time-out.
    release = false;
    Server s(pipe_, [&](Conn& c) {
      (void)hookwire::ReadFrame(c);
      while (!release) std::this_thread::sleep_for(5ms);
      (void)hookwire::WriteVerdict(c, hookwire::Allow());
    });
    auto got = Exchange(pipe_, 50ms);
    release = true;
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(IsTimeout(*got.err));
  }
  {
    // Closes without answering.
    Server s(pipe_, [](Conn& c) {
      (void)hookwire::ReadFrame(c);
      (void)c.Close();
    });
    auto got = Exchange(pipe_, 300ms);
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(Is(*got.err, hookwire::kErrNoVerdictFrame)) << got.err->Text();
  }
  {
    // Closes in the middle of the header.
    Server s(pipe_, [](Conn& c) {
      (void)hookwire::ReadFrame(c);
      (void)c.Write(std::string_view("\0\0", 2));
      (void)c.Close();
    });
    auto got = Exchange(pipe_, 300ms);
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(Is(*got.err, hookwire::kErrNoVerdictFrame));
  }
}

TEST_F(HookPipeTest, PastDeadlineFailsWithoutIO) {
  Connected p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  Conn* c = p.client.get();
  ASSERT_TRUE(p.server->Write(std::string_view("data")));
  c->SetDeadline(std::chrono::steady_clock::now() - 1ms);
  char buf[4];
  auto r = c->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "hookpipe: read deadline exceeded");
  EXPECT_TRUE(IsTimeout(r.error()));
  auto w = c->Write(std::string_view("x"));
  EXPECT_EQ(w.error().Text(), "hookpipe: write deadline exceeded");
  c->SetDeadline({});
  auto again = c->Read(buf);
  ASSERT_TRUE(again.has_value());  // the data was never consumed
  EXPECT_EQ(std::string(buf, *again), "data");
}

TEST_F(HookPipeTest, CloseEndsAWaitingReadAndAcceptPromptly) {
  Connected p;
  ASSERT_NO_FATAL_FAILURE(Connect(&p));
  Conn* conn = p.client.get();
  std::optional<Error> read_err;
  std::thread reader([&] {
    char buf[8];
    auto r = conn->Read(buf);
    if (!r) read_err = r.error();
  });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Close());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(read_err.has_value());
  EXPECT_TRUE(Is(*read_err, kErrClosed));
  EXPECT_TRUE(conn->Close());  // a second close is no error
  char b[1];
  EXPECT_TRUE(Is(conn->Read(b).error(), kErrClosed));

  // The server's first read sees the client gone.
  char buf[4];
  auto eof = p.server->Read(buf);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);

  std::optional<Error> accept_err;
  Listener* l = p.ln.get();
  std::thread acceptor([&] {
    auto a = l->Accept();
    if (!a) accept_err = a.error();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->Close());
  acceptor.join();
  ASSERT_TRUE(accept_err.has_value());
  EXPECT_EQ(accept_err->Text(), "use of closed network connection");
  EXPECT_TRUE(l->Close());
}

// Acceptors: one client wakes one of many waiting acceptors and is served
// once; the accepted side reads in blocking mode and still keeps its read
// deadline, ends a waiting read on Close, and takes a frame's header and body
// from one receive; closing the listener ends every waiting acceptor.
TEST_F(HookPipeTest, AcceptorsShareTheListenerAndKeepDeadlines) {
  auto ln = Listener::Listen(pipe_);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  constexpr int kAcceptors = 8;
  std::atomic<int> served{0};
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAcceptors; ++i) {
    auto a = (*ln)->NewAcceptor();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    threads.emplace_back([&, a = std::move(*a)] {
      for (;;) {
        auto c = a->Accept();
        if (!c) {
          if (Is(c.error(), kErrClosed)) closed_seen.fetch_add(1);
          return;
        }
        EXPECT_GT((*c)->Identity().pid, 0u);
        (*c)->SetReadDeadline(In(2s));
        auto body = hookwire::ReadFrame(**c);
        if (body) {
          EXPECT_TRUE(hookwire::WriteFrame(**c, *body));
          served.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto c = Dial(pipe_, 1s);
    ASSERT_TRUE(c.has_value());
    const std::string body = "frame " + std::to_string(i);
    ASSERT_TRUE(hookwire::WriteFrame(**c, body));
    (*c)->SetReadDeadline(In(2s));
    auto echo = hookwire::ReadFrame(**c);
    ASSERT_TRUE(echo.has_value()) << echo.error().Text();
    EXPECT_EQ(*echo, body);
  }
  ASSERT_TRUE((*ln)->Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 20);
  EXPECT_EQ(closed_seen.load(), kAcceptors);
  EXPECT_TRUE(Is((*ln)->NewAcceptor().error(), kErrClosed));
}

TEST_F(HookPipeTest, WaitPendingSeesAWaitingClientWithoutTakingIt) {
  auto ln = Listener::Listen(pipe_);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  EXPECT_FALSE((*ln)->WaitPending(20ms)) << "nobody waits";
  auto c = Dial(pipe_, 1s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*ln)->WaitPending(1000ms));
  EXPECT_TRUE((*ln)->WaitPending(0ms)) << "still waiting: it was not accepted";
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE((*ln)->WaitPending(20ms));
  // Closing ends a wait at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*ln)->Close();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE((*ln)->WaitPending(10000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  closer.join();
  EXPECT_FALSE((*ln)->WaitPending(0ms));
}

TEST_F(HookPipeTest, BlockingReadsHonourDeadlinesAndClose) {
  auto ln = Listener::Listen(pipe_);
  ASSERT_TRUE(ln.has_value());
  auto a = (*ln)->NewAcceptor();
  ASSERT_TRUE(a.has_value());
  auto client = Dial(pipe_, 1s);
  ASSERT_TRUE(client.has_value());
  auto server = (*a)->Accept();
  ASSERT_TRUE(server.has_value());
  char buf[16];
  // The deadline passes while the read waits.
  const auto start = std::chrono::steady_clock::now();
  (*server)->SetReadDeadline(In(120ms));
  auto r = (*server)->Read(std::span<char>(buf, sizeof buf));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Text();
  EXPECT_GE(took, 110ms);
  EXPECT_LT(took, 1s);
  // A later, longer deadline: bytes that come in time are read.
  (*server)->SetReadDeadline(In(2s));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE((*client)->Write(std::span<const char>("abc", 3)));
  });
  r = (*server)->Read(std::span<char>(buf, sizeof buf));
  later.join();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::string(buf, *r), "abc");
  // No deadline: Close from another thread ends the waiting read.
  (*server)->SetReadDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*server)->Close();
  });
  r = (*server)->Read(std::span<char>(buf, sizeof buf));
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrClosed)) << r.error().Text();
}

TEST(HookPeer, EncodingAndEnforcementClaim) {
  PeerIdentity system{true, true, 0, 10, 1, "0", 0, 0};
  PeerIdentity user{true, false, 2, 11, 1, "1000", 1000, 1000};
  PeerIdentity services{true, false, 0, 12, 1, "1000", 1000, 1000};
  EXPECT_EQ(EncodePeer(system), 0);
  EXPECT_EQ(EncodePeer(user), 0x100002);
  EXPECT_EQ(EncodePeer(services), 0x100000);
  EXPECT_EQ(EncodePeer(PeerIdentity{}), -1);
  EXPECT_EQ(PeerIdentity{}.ClientPID(), -1);
  EXPECT_FALSE(PeerIdentity{}.PeerProcess().has_value());

  struct Case {
    std::int64_t peer;
    std::vector<std::uint32_t> sessions;
    bool may;
  };
  const std::vector<Case> cases = {
      {0, {}, true},
      {-1, {1, 2}, false},
      {5, {5}, false},
      {0x100000, {0, 1}, false},
      {0x100000 + 0xFFFFFFFFLL, {0xFFFFFFFF}, false},
      {0x100002, {1, 2}, true},
      {0x100003, {1, 2}, false},
      {0x100002, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerMayClaimEnforcement(c.peer, c.sessions), c.may) << c.peer;
}

TEST(HookPeer, LoggedOnSessions) {
  const std::vector<SessionState> states = {{0, 0}, {3, 0}, {2, 4}, {5, 1}, {0xFFFFFFFF, 0}, {1, 0}};
  EXPECT_EQ(LoggedOnSessions(states), (std::vector<std::uint32_t>{3, 2, 1}));

  testutil::TempEnv env;
  testutil::WriteFile(env.Path("sessions/4"), "UID=1000\nSTATE=active\n");
  testutil::WriteFile(env.Path("sessions/9"), "UID=1001\nSTATE=online\n");
  testutil::WriteFile(env.Path("sessions/12"), "STATE=closing\n");
  testutil::WriteFile(env.Path("sessions/c1"), "STATE=active\n");
  auto read = ReadLogindSessions(env.Path("sessions").string());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(LoggedOnSessions(*read), (std::vector<std::uint32_t>{4, 9}));

  SetSessionLister([&]() -> Result<std::vector<SessionState>> { return *read; });
  EXPECT_EQ(LoggedOnSessionIDs(), (std::vector<std::uint32_t>{4, 9}));
  SetSessionLister([]() -> Result<std::vector<SessionState>> { return Fail("no sessions"); });
  EXPECT_TRUE(LoggedOnSessionIDs().empty());
  SetSessionLister(nullptr);
}

TEST(HookPeer, PeerCredentialIsTheKernels) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto id = ReadPeerCredential(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_TRUE(id->resolved);
  EXPECT_EQ(id->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(id->uid, ::geteuid());
  EXPECT_EQ(id->gid, ::getegid());
  EXPECT_EQ(id->system, ::geteuid() == 0);
  EXPECT_EQ(id->user_sid, std::to_string(::geteuid()));
  EXPECT_EQ(id->session_id, 0u);  // left for the caller
  EXPECT_EQ(id->creation, 0);

  // Not a socket: the kernel tells nothing.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto none = ReadPeerCredential(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("SO_PEERCRED: ")) << none.error().Text();
}

TEST(HookPeer, DefaultSessionFallsBackToTheUid) {
  // A pid that cannot exist has no sessionid file.
  EXPECT_EQ(DefaultSessionOf(0x7fffffff, 4321), 4321u);
}

}  // namespace
}  // namespace tovra::hookpipe
