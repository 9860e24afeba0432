// The owner and client lookups of this build over real loopback
// connections between this test and its own children (forks holding a TCP
// connection to a listener of the test), with the process scope set to the
// test.
#include "internal/pidlookup/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"

namespace tovra::pidlookup {
namespace {

using ::testing::HasSubstr;

// A listener of this test on the loopback address of a family.
struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { ::close(fd); }
};

// "ip" and port of a socket address; "[ip]:port" form for ClientOf.
struct HostPort {
  std::string ip;
  int port = 0;
  std::string Text() const { return ip.find(':') == std::string::npos ? ip + ":" + std::to_string(port)
                                                                       : "[" + ip + "]:" + std::to_string(port); }
};
HostPort Of(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return {buf, ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return {buf, ntohs(in6->sin6_port)};
}

// The accepted end of a connection: the remote (the client's end) and the
// local end, as the daemon's listener sees them.
struct Accepted {
  int fd = -1;
  HostPort remote;
  Endpoint local;
  explicit Accepted(const Listener& l) {
    fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_storage peer{}, self{};
    socklen_t n = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n);
    n = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n);
    remote = Of(peer);
    const HostPort here = Of(self);
    local = Endpoint{netaddr::ParseAddr(here.ip), here.port};
  }
  ~Accepted() {
    if (fd >= 0) ::close(fd);
  }
};

// A fork of this test that connects to the listener and holds the
// connection until told to go; with share it forks once more after
// connecting, so two processes hold the one socket.
class Holder {
 public:
  Holder(const Listener& l, bool share) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const int s = ::socket(l.addr.ss_family, SOCK_STREAM, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&l.addr), l.len) != 0) ::_exit(2);
      pid_t twin = -1;
      if (share) {
        twin = ::fork();
        if (twin == 0) {
          char c;
          while (::read(go[0], &c, 1) > 0) {
          }
          ::_exit(0);
        }
      }
      const char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      char x;
      while (::read(go[0], &x, 1) > 0) {
      }
      if (twin > 0) ::waitpid(twin, nullptr, 0);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Holder() { End(); }
  pid_t pid() const { return pid_; }
  // Tells the child (and its twin) to go and reaps it.
  void End() {
    if (go_ >= 0) {
      ::close(go_);
      go_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHooksForTesting(PlatformHooks()); }
  testutil::TempEnv env_;
  Lookup lookup_ = Lookup::New(::getpid());
};

TEST_F(SocketOwnerTest, OwnerAndClientAreTheChildHoldingTheConnection) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Listener l(family);
    Holder child(l, false);
    Accepted conn(l);
    auto pid = lookup_.OwnerPIDByPort(conn.remote.ip, conn.remote.port, conn.local);
    ASSERT_TRUE(pid) << pid.error().Text();
    EXPECT_EQ(*pid, child.pid());

    auto [info, outcome] = lookup_.ClientOf(conn.remote.Text(), conn.local);
    ASSERT_EQ(outcome, ClientOutcome::kResolved) << String(outcome);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->PID, child.pid());
    auto exe = platform::ProcessExecutable(::getpid());
    ASSERT_TRUE(exe);
    EXPECT_EQ(info->ProcessPath, ClientLabel(*exe));
    EXPECT_EQ(info->ProcessName, ClientLabel(exe->substr(exe->rfind('/') + 1)));
  }
}

TEST_F(SocketOwnerTest, AnIPv4MappedRemoteFindsTheIPv4Connection) {
  Listener l(AF_INET);
  Holder child(l, false);
  Accepted conn(l);
  auto pid = lookup_.OwnerPIDByPort("::ffff:" + conn.remote.ip, conn.remote.port, conn.local);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, child.pid());
}

TEST_F(SocketOwnerTest, TheTestsOwnEndIsSelf) {
  Listener l(AF_INET);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&l.addr), l.len), 0);
  Accepted conn(l);
  auto pid = lookup_.OwnerPIDByPort(conn.remote.ip, conn.remote.port, conn.local);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, ::getpid());
  auto [info, outcome] = lookup_.ClientOf(conn.remote.Text(), conn.local);
  EXPECT_EQ(outcome, ClientOutcome::kSelf) << String(outcome);
  EXPECT_FALSE(info);
  // The hook's own answer carries the is-self flag.
  auto owner = FindSocketOwner(conn.remote.ip, conn.remote.port, conn.local, ::getpid());
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->self);
  ::close(client);
}

TEST_F(SocketOwnerTest, ASocketSharedWithAForkIsAmbiguousAfterTheRetry) {
  Listener l(AF_INET);
  Holder child(l, true);
  Accepted conn(l);
  auto [info, outcome] = lookup_.ClientOf(conn.remote.Text(), conn.local);
  EXPECT_EQ(outcome, ClientOutcome::kAmbiguous) << String(outcome);
  EXPECT_FALSE(info);
  EXPECT_EQ(ClientCounts().retried, 1u);
  EXPECT_EQ(ClientCounts().outcomes["ambiguous"], 1u);
  auto pid = lookup_.OwnerPIDByPort(conn.remote.ip, conn.remote.port, conn.local);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(Is(pid.error(), kErrAmbiguousOwner)) << pid.error().Text();
  EXPECT_THAT(pid.error().Text(), HasSubstr(std::to_string(child.pid())));
  EXPECT_EQ(OwnerCounts().ambiguous, 1u);
}

TEST_F(SocketOwnerTest, AClosedConnectionHasNoOwner) {
  Listener l(AF_INET);
  Holder child(l, false);
  Accepted conn(l);
  child.End();
  auto pid = lookup_.OwnerPIDByPort(conn.remote.ip, conn.remote.port, conn.local);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, 0);
  EXPECT_EQ(lookup_.ClientOf(conn.remote.Text(), conn.local).second, ClientOutcome::kNoOwner);
}

TEST_F(SocketOwnerTest, AHolderOutsideTheScopeIsNotFound) {
  Listener l(AF_INET);
  Holder child(l, false);
  Accepted conn(l);
  // The scope pid itself is outside its scope.
  env_.SetEnv(platform::kProcessScopeEnv, std::to_string(child.pid()));
  auto pid = lookup_.OwnerPIDByPort(conn.remote.ip, conn.remote.port, conn.local);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, 0);
  EXPECT_FALSE(DescribeProcess(child.pid()));
}

TEST_F(SocketOwnerTest, BadInputGetsItsOutcome) {
  const Endpoint local{netaddr::ParseAddr("127.0.0.1"), 4318};
  struct Case {
    std::string host;
    int port;
    Endpoint local;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"localhost", 5000, local, false,
       "pidlookup: owner lookup could not finish: the remote address \"localhost\" is not an IP address"},
      {"127.0.0.1", 70000, local, false,
       "pidlookup: owner lookup could not finish: port 70000 of the remote address is out of range"},
      {"127.0.0.1", 0, local, true, ""},
      {"::1", 5000, local, true, ""},  // an IPv6 remote of an IPv4 end: no such connection
      {"127.0.0.1", 5000, Endpoint{netaddr::ParseAddr("0.0.0.0"), 4318}, false,
       "pidlookup: owner lookup could not finish: this process's end of the connection was not given (got "
       "0.0.0.0:4318)"},
      {"127.0.0.1", 5000, Endpoint{std::nullopt, 0}, false,
       "pidlookup: owner lookup could not finish: this process's end of the connection was not given (got invalid "
       "AddrPort)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    auto pid = lookup_.OwnerPIDByPort(c.host, c.port, c.local);
    ASSERT_EQ(pid.has_value(), c.ok) << (pid ? "" : pid.error().Text());
    if (pid) {
      EXPECT_EQ(*pid, 0);
      continue;
    }
    EXPECT_TRUE(Is(pid.error(), kErrOwnerLookupIncomplete));
    EXPECT_EQ(pid.error().Text(), c.error);
  }
  EXPECT_EQ(lookup_.ClientOf("localhost:5000", local).second, ClientOutcome::kNotTCP);
  EXPECT_EQ(lookup_.ClientOf("127.0.0.1:0", local).second, ClientOutcome::kNotTCP);
  EXPECT_EQ(lookup_.ClientOf("127.0.0.1:5000", Endpoint{netaddr::ParseAddr("::"), 9}).second,
            ClientOutcome::kIncomplete);
}

}  // namespace
}  // namespace tovra::pidlookup
