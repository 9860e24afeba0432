#include "internal/outbound/rules.h"

#include <memory>
#include <utility>

#include <utf8proc.h>

#include "internal/outbound/header.h"

namespace tovra::outbound {
namespace {

// Decodes one code point; an invalid byte reads as U+FFFD and advances by one.
utf8proc_int32_t NextRune(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return cp;
}

}  // namespace

Error Refuse(std::string_view reason) {
  auto detail = std::make_shared<RefusedError>();
  detail->reason = std::string(reason);
  return Error("refused destination: " + std::string(reason)).WithDetail(std::move(detail));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8proc_int32_t x = NextRune(a, i);
    const utf8proc_int32_t y = NextRune(b, j);
    if (x == y) continue;
    if (utf8proc_tolower(x) == utf8proc_tolower(y)) continue;
    if (utf8proc_toupper(x) == utf8proc_toupper(y)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

Status CheckURL(const URL* url, const Rules& rules) {
  if (url == nullptr) return Fail(Refuse("not a valid URL"));
  if (url->scheme != "http" && url->scheme != "https") return Fail(Refuse("scheme is not http or https"));
  if (url->Hostname().empty()) return Fail(Refuse("no host"));
  for (const auto& rule : rules) {
    if (!rule) continue;
    if (auto st = rule(*url); !st) return st;
  }
  return {};
}

Rule SameOrigin(std::string_view base_text) {
  auto base = ParseURL(base_text);
  if (!base || base->Hostname().empty()) {
    return [](const URL&) -> Status { return Fail(Refuse("base URL has no host")); };
  }
  return [scheme = base->scheme, host = base->Hostname(), port = base->EffectivePort()](const URL& u) -> Status {
    if (u.scheme == scheme && EqualFold(u.Hostname(), host) && u.EffectivePort() == port) return {};
    return Fail(Refuse("not the configured origin"));
  };
}

Rule AnyOrigin(const std::vector<std::string>& bases) {
  Rules origins;
  for (const auto& b : bases) {
    if (!b.empty()) origins.push_back(SameOrigin(b));
  }
  return [origins = std::move(origins)](const URL& u) -> Status {
    for (const auto& r : origins) {
      if (r(u)) return {};
    }
    return Fail(Refuse("not a configured origin"));
  };
}

Status NoUserinfo(const URL& url) {
  if (url.has_userinfo) return Fail(Refuse("URL carries userinfo"));
  return {};
}

Status HTTPSOrLoopback(const URL& url) {
  if (url.scheme != "http" || IsLoopbackHost(url.Hostname())) return {};
  return Fail(Refuse("plaintext http to a non-loopback host"));
}

Rule HostOrLoopback(std::vector<std::string> names) {
  return [names = std::move(names)](const URL& u) -> Status {
    const std::string& host = u.Hostname();
    if (IsLoopbackHost(host)) return {};
    for (const auto& n : names) {
      if (EqualFold(host, n)) return {};
    }
    return Fail(Refuse("host is not on the allowlist"));
  };
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  unsigned char v4[4];
  if (ParseIPv4(host, v4)) return v4[0] == 127;
  unsigned char v6[16];
  if (!ParseIPv6(host, v6)) return false;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && v6[i] == 0;
  if (zero10 && v6[10] == 0xff && v6[11] == 0xff) return v6[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (v6[i] != 0) return false;
  }
  return v6[15] == 1;
}

}  // namespace tovra::outbound
