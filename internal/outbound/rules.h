// Destination rules of outbound requests. A destination is refused before any
// connection unless its URL passes the base check (a URL, scheme http or
// https, a host) and every rule the caller names. Every refusal carries a
// RefusedError detail, so callers recognise it with As<RefusedError>(err).
// Rules are pure functions of the URL; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/outbound/url.h"

namespace tovra::outbound {

struct RefusedError : ErrorDetail {
  std::string reason;
};

// An error with the text "refused destination: " + reason and a RefusedError
// detail holding the reason.
Error Refuse(std::string_view reason);

// Nothing when the URL is acceptable, a refusal otherwise.
using Rule = std::function<Status(const URL&)>;
using Rules = std::vector<Rule>;

// The base check, then each rule in order; the first refusal is returned
// unchanged. A null url is "not a valid URL".
Status CheckURL(const URL* url, const Rules& rules = {});
inline Status CheckURL(const URL& url, const Rules& rules = {}) { return CheckURL(&url, rules); }

// Same scheme, same host name (case-insensitive, Unicode simple folding) and
// same effective port as base. A base that does not parse or has no host
// makes a rule that refuses everything with "base URL has no host".
Rule SameOrigin(std::string_view base);
// Accepts what any SameOrigin of the non-empty bases accepts; with no
// non-empty base it refuses everything ("not a configured origin").
Rule AnyOrigin(const std::vector<std::string>& bases);
// Refuses a URL with a user-information part, even an empty one.
Status NoUserinfo(const URL& url);
// Plain http only to a loopback host; every other scheme passes.
Status HTTPSOrLoopback(const URL& url);
// Accepts a loopback host or one of the names (case-insensitive).
Rule HostOrLoopback(std::vector<std::string> names);

// "localhost" in any case, or an IPv4 literal in 127.0.0.0/8 (also written as
// an IPv4-mapped IPv6 address), or ::1. No name is resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace tovra::outbound
