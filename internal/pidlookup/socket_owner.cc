#include "internal/pidlookup/socket_owner.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "internal/netaddr/cidr.h"
#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/platform/process_stat.h"
#include "internal/platform/sock_diag.h"
#include "internal/platform/socket_holders.h"
#include "internal/textfmt/quote.h"

namespace tovra::pidlookup {
namespace {

// Two holders are enough to know the answer is ambiguous.
constexpr std::size_t kHolderLimit = 2;

Error Incomplete(const Error& cause) {
  return WrapAs(Error(kErrOwnerLookupIncomplete), fmt::format("{}: {}", kErrOwnerLookupIncomplete.text, cause.Text()));
}

// The address as the socket table keys it: an IPv4-mapped IPv6 address is
// the IPv4 one.
netaddr::Addr Unmapped(netaddr::Addr a) {
  if (a.v4) return a;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return a;
  netaddr::Addr v4;
  v4.v4 = true;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<SocketOwner> FindSocketOwner(std::string_view remote_ip, int remote_port, const Endpoint& local,
                                    std::int64_t self) {
  if (auto ok = CheckLocalEnd(local); !ok) return Fail(ok.error());
  const auto deadline = std::chrono::steady_clock::now() + kOwnerScanLimit;
  std::string_view host = remote_ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::optional<netaddr::Addr> remote = netaddr::ParseAddr(host);
  if (!remote) {
    return Fail(Incomplete(Errorf("the remote address {} is not an IP address", textfmt::QuoteText(remote_ip))));
  }
  if (remote_port <= 0 || remote_port > 65535 || local.port > 65535) {
    return Fail(Incomplete(Errorf("port {} of the remote address is out of range", remote_port)));
  }
  const netaddr::Addr r = Unmapped(*remote);
  const netaddr::Addr l = Unmapped(*local.addr);
  // An IPv4 end and an IPv6 end never make one connection.
  if (r.v4 != l.v4) return SocketOwner{};

  platform::TCPTuple t;
  t.v6 = !r.v4;
  t.src = r.bytes;
  t.dst = l.bytes;
  t.sport = static_cast<std::uint16_t>(remote_port);
  t.dport = static_cast<std::uint16_t>(local.port);
  auto sock = platform::FindTCPSocket(t, static_cast<int>(std::chrono::milliseconds(kOwnerScanLimit).count()));
  if (!sock) return Fail(Incomplete(sock.error()));
  if (!sock->has_value() || (*sock)->inode == 0) return SocketOwner{};

  std::vector<int> candidates;
  const bool self_is_here = self > 0 && self <= INT_MAX && self == static_cast<std::int64_t>(::getpid());
  if (self_is_here) candidates.push_back(static_cast<int>(self));
  for (int pid : platform::ScopedProcesses()) {
    if (!self_is_here || pid != self) candidates.push_back(pid);
  }
  auto holders = platform::SocketHolders((*sock)->inode, (*sock)->uid, candidates, kHolderLimit, deadline);
  if (!holders) return Fail(Incomplete(holders.error()));
  if (holders->empty()) return SocketOwner{};
  if (holders->size() > 1) {
    return Fail(WrapAs(Error(kErrAmbiguousOwner), fmt::format("{}: pids {} and {}", kErrAmbiguousOwner.text,
                                                              (*holders)[0], (*holders)[1])));
  }
  const std::int64_t pid = holders->front();
  return SocketOwner{pid, pid == self};
}

std::optional<ProcessInfo> DescribeProcess(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  const int p = static_cast<int>(pid);
  if (p != ::getpid() && !platform::InProcessScope(p)) return std::nullopt;
  ProcessInfo info;
  info.PID = pid;
  if (auto exe = platform::ProcessExecutable(p)) {
    info.ProcessPath = *exe;
    info.ProcessName = std::string(BaseName(*exe));
  }
  if (info.ProcessName.empty()) {
    auto st = platform::ReadProcessStat(p);
    if (!st) return std::nullopt;
    info.ProcessName = st->comm;
  }
  return info;
}

}  // namespace tovra::pidlookup
