#include "internal/httpserve/loopback_addr.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/textfmt/quote.h"

namespace tovra::httpserve {
namespace {

Error Bad(std::string_view addr) {
  return WrapAs(kErrBadAddress, fmt::format("httpserve: listen address {} is not host:port", textfmt::QuoteText(addr)));
}

}  // namespace

Result<LoopbackAddr> ParseLoopbackAddr(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find("]:");
    if (close == std::string_view::npos) return Fail(Bad(addr));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.find(':');
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
      return Fail(Bad(addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return Fail(Bad(addr));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Bad(addr));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Fail(Bad(addr));

  LoopbackAddr out;
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, out.host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return out;
  } else if (inet_pton(AF_INET6, out.host.c_str(), &v6) == 1) {
    out.ipv6 = true;
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return out;
  }
  return Fail(WrapAs(kErrNotLoopback, fmt::format("httpserve: listen address {} is not a loopback address",
                                                  textfmt::QuoteText(addr))));
}

std::string FormatAddr(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tovra::httpserve
