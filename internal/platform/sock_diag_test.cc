#include "internal/platform/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tovra::platform {
namespace {

// A loopback connection of this test: the client's end and the accepted end.
struct Loopback {
  int listener = -1, client = -1, server = -1;
  sockaddr_storage client_addr{}, server_addr{};
  explicit Loopback(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener, 4), 0);
    socklen_t l = sizeof server_addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server_addr), &l);
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server_addr), l), 0) << std::strerror(errno);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    l = sizeof client_addr;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &l);
  }
  ~Loopback() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The client socket's tuple: its own end first.
  TCPTuple ClientTuple() const {
    TCPTuple t;
    if (client_addr.ss_family == AF_INET) {
      const auto* c = reinterpret_cast<const sockaddr_in*>(&client_addr);
      const auto* s = reinterpret_cast<const sockaddr_in*>(&server_addr);
      std::memcpy(t.src.data(), &c->sin_addr, 4);
      std::memcpy(t.dst.data(), &s->sin_addr, 4);
      t.sport = ntohs(c->sin_port);
      t.dport = ntohs(s->sin_port);
    } else {
      const auto* c = reinterpret_cast<const sockaddr_in6*>(&client_addr);
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&server_addr);
      t.v6 = true;
      std::memcpy(t.src.data(), &c->sin6_addr, 16);
      std::memcpy(t.dst.data(), &s->sin6_addr, 16);
      t.sport = ntohs(c->sin6_port);
      t.dport = ntohs(s->sin6_port);
    }
    return t;
  }
  std::uint64_t ClientInode() const {
    struct stat st{};
    ::fstat(client, &st);
    return st.st_ino;
  }
};

TEST(FindTCPSocket, TheExactTupleNamesTheSocketAndItsOwner) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Loopback c(family);
    auto found = FindTCPSocket(c.ClientTuple());
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->inode, c.ClientInode());
    EXPECT_EQ((*found)->uid, ::geteuid());

    // One port off: no socket, no error.
    TCPTuple other = c.ClientTuple();
    other.sport = static_cast<std::uint16_t>(other.sport == 65535 ? 1 : other.sport + 1);
    auto none = FindTCPSocket(other);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value());
  }
}

TEST(FindTCPSocket, AMappedTupleFindsTheIPv4Socket) {
  Loopback c(AF_INET);
  const TCPTuple v4 = c.ClientTuple();
  TCPTuple mapped;
  mapped.v6 = true;
  mapped.sport = v4.sport;
  mapped.dport = v4.dport;
  for (auto* a : {&mapped.src, &mapped.dst}) (*a)[10] = (*a)[11] = 0xff;
  std::memcpy(mapped.src.data() + 12, v4.src.data(), 4);
  std::memcpy(mapped.dst.data() + 12, v4.dst.data(), 4);
  auto found = FindTCPSocket(mapped);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->inode, c.ClientInode());
}

std::string Message(std::uint16_t type, std::uint32_t seq, const std::string& body, std::uint32_t len_delta = 0) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()) + len_delta;
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string ErrorBody(int code) {
  nlmsgerr e{};
  e.error = code;
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

std::string SocketBody(std::uint8_t family, std::uint32_t uid, std::uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

TEST(ParseSockDiagAnswer, AnswersAndMalformedOnes) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    bool found;
  };
  const std::string good = SocketBody(AF_INET, 1000, 4242);
  const std::vector<Case> cases = {
      {"socket", Message(SOCK_DIAG_BY_FAMILY, 7, good), true, true},
      {"another request's message first", Message(SOCK_DIAG_BY_FAMILY, 6, good) + Message(SOCK_DIAG_BY_FAMILY, 7, good),
       true, true},
      {"no such socket", Message(NLMSG_ERROR, 7, ErrorBody(-ENOENT)), true, false},
      {"refused", Message(NLMSG_ERROR, 7, ErrorBody(-EPERM)), false, false},
      {"bare acknowledgement", Message(NLMSG_ERROR, 7, ErrorBody(0)), false, false},
      {"empty", "", false, false},
      {"short header", std::string(8, '\0'), false, false},
      {"length past the end", Message(SOCK_DIAG_BY_FAMILY, 7, good, 64), false, false},
      {"short socket record", Message(SOCK_DIAG_BY_FAMILY, 7, good.substr(0, 10)), false, false},
      {"short error", Message(NLMSG_ERROR, 7, "ab"), false, false},
      {"bad family", Message(SOCK_DIAG_BY_FAMILY, 7, SocketBody(AF_UNIX, 0, 1)), false, false},
      {"unknown type", Message(77, 7, good), false, false},
      {"only other requests", Message(SOCK_DIAG_BY_FAMILY, 6, good), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSockDiagAnswer(c.answer, 7);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*r)->uid, 1000u);
      EXPECT_EQ((*r)->inode, 4242u);
    }
  }
  auto refused = ParseSockDiagAnswer(Message(NLMSG_ERROR, 7, ErrorBody(-EPERM)), 7);
  EXPECT_TRUE(Is(refused.error(), std::errc::operation_not_permitted)) << refused.error().Text();
}

}  // namespace
}  // namespace tovra::platform
