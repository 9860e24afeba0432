#include "internal/dashboard/access.h"

#include <string>

namespace tovra::dashboard {
namespace {

bool LoopbackHost(std::string_view h) { return h == "127.0.0.1" || h == "::1" || h == "localhost"; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host:port split as the address parser does: IPv6 hosts in brackets, the
// port after the last colon; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return port->find(':') == std::string_view::npos;
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return host->find(':') == std::string_view::npos;
}

bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  const char f = s.front();
  if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool LoopbackPeer(std::string_view peer) {
  std::string_view host, port;
  if (!SplitHostPort(peer, &host, &port)) return false;
  return LoopbackHost(host);
}

bool HostAllowed(std::string_view host, int port) {
  if (host.empty() || port <= 0) return false;
  const std::string want_port = std::to_string(port);
  std::string_view h, p;
  if (!SplitHostPort(host, &h, &p)) return false;
  if (p != want_port) return false;
  if (h == "127.0.0.1" || h == "::1") return host.front() == '[' ? h == "::1" : h == "127.0.0.1";
  if (h.size() != 9) return false;
  static constexpr std::string_view kLocal = "localhost";
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i] >= 'A' && h[i] <= 'Z' ? static_cast<char>(h[i] - 'A' + 'a') : h[i];
    if (c != kLocal[i]) return false;
  }
  return host.front() != '[';
}

bool IsLocalhostOrigin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !ValidScheme(origin.substr(0, sep))) return false;
  std::string_view rest = origin.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  std::string_view host;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1)))) return false;
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !AllDigits(authority.substr(colon + 1))) return false;
    if (host.find(':') != std::string_view::npos) return false;
  }
  return LoopbackHost(host);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  static constexpr std::string_view kPrefix = "Bearer ";
  if (token.empty() || authorization.size() < kPrefix.size()) return false;
  if (authorization.substr(0, kPrefix.size()) != kPrefix) return false;
  return ConstantTimeEqual(authorization.substr(kPrefix.size()), token);
}

}  // namespace tovra::dashboard
