#include "internal/outbound/rules.h"

#include <memory>
#include <utility>

#include "internal/outbound/header.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/fold.h"

namespace tovra::outbound {

Error Refuse(std::string_view reason) {
  auto detail = std::make_shared<RefusedError>();
  detail->reason = std::string(reason);
  return Error("refused destination: " + std::string(reason)).WithDetail(std::move(detail));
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
    if (u.scheme == scheme && textfmt::EqualFold(u.Hostname(), host) && u.EffectivePort() == port) return {};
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
      if (textfmt::EqualFold(host, n)) return {};
    }
    return Fail(Refuse("host is not on the allowlist"));
  };
}

bool IsLoopbackHost(std::string_view host) {
  if (textfmt::EqualFoldASCII(host, "localhost")) return true;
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
