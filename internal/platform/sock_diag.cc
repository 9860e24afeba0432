#include "internal/platform/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "internal/platform/unique_fd.h"

namespace tovra::platform {
namespace {

// One exact-match answer is a header and one inet_diag_msg with a few
// attributes; an error answer echoes the request.
constexpr std::size_t kAnswerCap = 8192;

std::atomic<std::uint32_t> next_seq{1};

Error Malformed(std::string_view why) { return Errorf("sock_diag: malformed answer: {}", why); }

Error FromErrno(int err, std::string_view what) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         fmt::format("sock_diag: {}: {}", what, std::generic_category().message(err)));
}

}  // namespace

Result<std::optional<TCPSocketFacts>> ParseSockDiagAnswer(std::string_view answer, std::uint32_t seq) {
  std::size_t at = 0;
  while (answer.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, answer.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > answer.size() - at) {
      return Fail(Malformed("message length out of bounds"));
    }
    const std::string_view body = answer.substr(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    if (h.nlmsg_seq == seq) {
      if (h.nlmsg_type == NLMSG_ERROR) {
        int code = 0;
        if (body.size() < sizeof code) return Fail(Malformed("short error message"));
        std::memcpy(&code, body.data(), sizeof code);
        if (code == -ENOENT) return std::optional<TCPSocketFacts>();
        if (code == 0) return Fail(Malformed("an acknowledgement without the socket"));
        return Fail(FromErrno(code < 0 ? -code : code, "the kernel refused the request"));
      }
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        inet_diag_msg m;
        if (body.size() < sizeof m) return Fail(Malformed("short socket record"));
        std::memcpy(&m, body.data(), sizeof m);
        if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) {
          return Fail(Malformed(fmt::format("address family {}", static_cast<int>(m.idiag_family))));
        }
        TCPSocketFacts f;
        f.uid = m.idiag_uid;
        f.inode = m.idiag_inode;
        f.state = m.idiag_state;
        return std::optional<TCPSocketFacts>(f);
      }
      if (h.nlmsg_type == NLMSG_DONE) return std::optional<TCPSocketFacts>();
      return Fail(Malformed(fmt::format("message type {}", h.nlmsg_type)));
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
    if (at > answer.size()) break;
  }
  return Fail(Malformed("no message answers the request"));
}

Result<std::optional<TCPSocketFacts>> FindTCPSocket(const TCPTuple& t, int timeout_ms) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.ok()) return Fail(FromErrno(errno, "open netlink socket"));
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return Fail(FromErrno(errno, "set the answer deadline"));
  }

  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  const std::uint32_t seq = next_seq.fetch_add(1);
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = seq;
  req.r.sdiag_family = t.v6 ? AF_INET6 : AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0U;
  req.r.id.idiag_sport = htons(t.sport);
  req.r.id.idiag_dport = htons(t.dport);
  const std::size_t len = t.v6 ? 16 : 4;
  std::memcpy(req.r.id.idiag_src, t.src.data(), len);
  std::memcpy(req.r.id.idiag_dst, t.dst.data(), len);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof req)) return Fail(FromErrno(sent < 0 ? errno : EIO, "send the request"));

  alignas(nlmsghdr) char buf[kAnswerCap];
  ssize_t got;
  do {
    got = ::recv(fd.get(), buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Fail(Errorf("sock_diag: no answer within {} ms", timeout_ms));
    }
    return Fail(FromErrno(errno, "read the answer"));
  }
  return ParseSockDiagAnswer(std::string_view(buf, static_cast<std::size_t>(got)), seq);
}

}  // namespace tovra::platform
