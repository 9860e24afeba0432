#include "internal/netdetect/netdetect.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "internal/json/document.h"

namespace tovra::netdetect {
namespace {

// Fixed install locations of the Tailscale command-line program; the
// program is never looked up through PATH.
constexpr std::string_view kTailscalePaths[] = {
    "/usr/bin/tailscale",
    "/usr/local/bin/tailscale",
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
};

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "windows";
#endif
}

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "netdetect: list interfaces"));
  std::vector<Interface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    Interface* iface = nullptr;
    for (auto& known : out) {
      if (known.name == it->ifa_name) iface = &known;
    }
    if (iface == nullptr) {
      out.push_back(Interface{it->ifa_name, {}});
      iface = &out.back();
    }
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      iface->addrs.emplace_back(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      iface->addrs.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

std::string FindTailscale() {
  for (std::string_view p : kTailscalePaths) {
    struct stat st {};
    const std::string path(p);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The 4 bytes of an IPv4 address given as 4 bytes or IPv4-mapped in 16.
std::optional<std::array<std::uint8_t, 4>> AsIPv4(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

}  // namespace

System Default() {
  System sys;
  sys.os = std::string(BuildOS());
  sys.interfaces = SystemInterfaces;
  sys.hostname = SystemHostname;
  sys.run = RunOutput;
  sys.tailscale_path = FindTailscale;
  sys.lan_address = [] { return LocalAddressToward(kLanProbeIP, kLanProbePort); };
  return sys;
}

bool IsTailscaleCGNAT(std::span<const std::uint8_t> ip) {
  const auto v4 = AsIPv4(ip);
  // 100.64.0.0/10: first byte 100, top two bits of the second 01.
  return v4 && (*v4)[0] == 100 && ((*v4)[1] & 0xC0) == 0x40;
}

bool CountsAsTailscale(std::string_view name, std::string_view os) {
  if (os == "linux") return name == "tailscale0";
  if (os == "darwin") return name.starts_with("utun");
  return name == "tailscale0" || name.starts_with("utun");
}

std::string DNSNameFromStatus(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return "";
  const json::Value root = doc->Root();
  // A JSON null decodes into the record as "nothing set".
  if (root.IsNull()) return "";
  if (!root.IsObject()) return "";
  const auto self = root.Find("Self");
  if (!self || self->IsNull()) return "";
  if (!self->IsObject()) return "";
  const auto name = self->Find("DNSName");
  if (!name || name->IsNull()) return "";
  if (!name->IsString()) return "";
  std::string out(name->String());
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string LocalAddressToward(std::string_view ip, std::uint16_t port) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  const std::string ip_text(ip);
  if (::inet_pton(AF_INET, ip_text.c_str(), &dst.sin_addr) != 1) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  ::close(fd);
  return out;
}

std::optional<Tailscale> DetectTailscale(const System& sys) {
  if (!sys.interfaces) return std::nullopt;
  auto ifaces = sys.interfaces();
  if (!ifaces) return std::nullopt;
  std::optional<Tailscale> found;
  for (const auto& iface : *ifaces) {
    if (!CountsAsTailscale(iface.name, sys.os)) continue;
    for (const auto& addr : iface.addrs) {
      const auto v4 = AsIPv4(addr);
      if (!v4 || !IsTailscaleCGNAT(*v4)) continue;
      found = Tailscale{fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]), ""};
      break;
    }
    if (found) break;
  }
  if (!found) return std::nullopt;
  const std::string path = sys.tailscale_path ? sys.tailscale_path() : "";
  if (!path.empty() && sys.run) {
    auto out = sys.run(Command{path, {"status", "--json"}, kStatusTimeLimit});
    if (out) found->name = DNSNameFromStatus(*out);
  }
  return found;
}

std::optional<Tailscale> DetectTailscale() { return DetectTailscale(Default()); }

HostAddress HostNetwork(std::optional<bool> use_tailscale, const System& sys) {
  HostAddress out;
  out.hostname = sys.hostname ? sys.hostname() : "";
  if (use_tailscale.value_or(true)) {
    if (auto ts = DetectTailscale(sys)) {
      out.ip = ts->ip;
      if (!ts->name.empty()) out.hostname = ts->name;
      return out;
    }
  }
  out.ip = sys.lan_address ? sys.lan_address() : "";
  return out;
}

HostAddress HostNetwork(std::optional<bool> use_tailscale) { return HostNetwork(use_tailscale, Default()); }

}  // namespace tovra::netdetect
