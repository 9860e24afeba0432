#include "internal/cloud/redirect.h"

#include <libpsl.h>

#include <fmt/format.h>

#include "internal/cloud/pin.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

std::string Q(std::string_view s) { return textfmt::QuoteText(s); }

const psl_ctx_t* Psl() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin != nullptr ? builtin : psl_latest(nullptr);
  }();
  return ctx;
}

}  // namespace

std::string RedactedURL(const outbound::URL& url) {
  if (!url.has_userinfo) return url.String();
  outbound::URL copy = url;
  if (auto colon = copy.userinfo.find(':'); colon != std::string::npos) {
    copy.userinfo = copy.userinfo.substr(0, colon + 1) + "xxxxx";
  }
  return copy.String();
}

bool IsLoopbackLiteralURL(const outbound::URL& url) { return IsLoopback(url.Hostname()); }

std::optional<std::string> RegistrableDomain(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const psl_ctx_t* psl = Psl();
  if (psl == nullptr) return std::nullopt;
  const std::string h(host);
  const char* reg = psl_registrable_domain(psl, h.c_str());
  if (reg == nullptr) return std::nullopt;
  return std::string(reg);
}

Status RequireSameRegistrableDomain(const outbound::Request& next, const std::vector<outbound::Request>& via) {
  const std::string target = RedactedURL(next.url);
  if (via.empty()) {
    return Fail(Errorf("refusing a redirect to {} with no recorded origin to compare against", Q(target)));
  }
  const std::string& from = via.front().url.Hostname();
  const std::string& to = next.url.Hostname();
  if (from == to) return {};
  auto a = RegistrableDomain(from);
  auto b = RegistrableDomain(to);
  if (!a || !b) {
    return Fail(Errorf(
        "refusing a redirect from {} to {}: neither is a comparable registrable domain, so this is a host change "
        "that cannot be verified",
        Q(from), Q(target)));
  }
  if (*a == *b) return {};
  return Fail(Errorf(
      "refusing to follow a redirect from {} to {}: it leaves the registrable domain the pin decision was made for. "
      "The pinned pool authenticates the CA, not the host, and a free publicly-trusted certificate for an "
      "attacker-owned name chains to the same roots — so the request BODY (captured prompts, tool arguments, "
      "credential values) would be replayed to that host on a 307/308",
      Q(from), Q(target)));
}

Status RefuseCredentialDowngrade(const outbound::Request& next, const std::vector<outbound::Request>& via) {
  const std::string target = RedactedURL(next.url);
  if (via.empty()) return Fail(Errorf("refusing a redirect to {} with no recorded origin", Q(target)));
  if (via.size() >= 10) return Fail(Errorf("stopped after {} redirects", 10));
  if (next.url.scheme == "https") {
    if (!via.front().header.Get("Authorization").empty()) return RequireSameRegistrableDomain(next, via);
    return {};
  }
  for (const outbound::Request& r : via) {
    if (r.url.scheme == "https") {
      return Fail(Errorf(
          "refusing to follow a redirect from https to {}: the Tovra token would leave the encrypted channel and go "
          "out in clear text. The HTTP client's own same-host check compares host names only and would have "
          "forwarded the Authorization header here, and a plaintext hop bypasses certificate pinning completely.",
          Q(target)));
    }
  }
  if (IsLoopbackLiteralURL(next.url)) return {};
  return Fail(Errorf("refusing to follow a redirect to {}: it would send the Tovra token over plaintext http off-box "
                     "in clear text",
                     Q(target)));
}

Status RefuseAllRedirects(const outbound::Request& next, const std::vector<outbound::Request>&) {
  return Fail(Errorf("refusing to follow a redirect to {}: run-lifecycle requests never follow redirects",
                     Q(RedactedURL(next.url))));
}

}  // namespace tovra::cloud
