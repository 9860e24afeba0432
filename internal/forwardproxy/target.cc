#include "internal/forwardproxy/target.h"

#include <fmt/format.h>

#include "internal/forwardproxy/guard.h"
#include "internal/textfmt/quote.h"

namespace tovra::forwardproxy {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  std::size_t j = 0, k = 0;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail(addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = std::string(addr.substr(1, close - 1));
    j = 1;
    k = close + 1;
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Status ValidateProxyTarget(std::string_view addr) {
  if (addr.empty()) return Fail(Error("empty target address"));
  for (std::size_t i = 0; i < addr.size(); ++i) {
    if (addr[i] == '\r' || addr[i] == '\n' || addr[i] == '\0') {
      return Fail(Errorf(
          "target address contains a control character at offset {}; refusing to write it into a CONNECT request "
          "line (request smuggling)",
          i));
    }
  }
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(WrapAs(hp.error(), fmt::format("target address {} is not host:port: {}",
                                                       textfmt::QuoteText(addr), hp.error().Text())));
  if (hp->host.empty()) return Fail(Errorf("target address {} has an empty host", textfmt::QuoteText(addr)));
  int port = 0;
  bool ok = !hp->port.empty() && hp->port.size() <= 5;
  for (char c : hp->port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) {
    return Fail(Errorf("target address {} has an invalid port {}", textfmt::QuoteText(addr), textfmt::QuoteText(hp->port)));
  }
  if (ParseIP(hp->host)) return {};
  if (hp->host.size() > 253) return Fail(Errorf("target host is {} bytes, over the 253-byte DNS limit", hp->host.size()));
  for (std::size_t i = 0; i < hp->host.size(); ++i) {
    const char c = hp->host[i];
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!fine) {
      return Fail(Errorf("target host {} contains an illegal byte {} at offset {}", textfmt::QuoteText(hp->host),
                         textfmt::QuoteText(std::string(1, c)), i));
    }
  }
  return {};
}

Status ValidateRelayHostname(std::string_view host) {
  if (host.empty()) return Fail(Error("empty hostname"));
  std::string h(host);
  std::size_t colons = 0;
  for (char c : h) colons += c == ':' ? 1 : 0;
  if (colons > 1 && h.front() != '[') h = "[" + h + "]";
  return ValidateProxyTarget(h + ":443");
}

}  // namespace tovra::forwardproxy
