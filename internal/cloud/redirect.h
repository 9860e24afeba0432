// The redirect rules of the cloud clients. A redirect may carry the bearer
// token and, on 307/308, the request body to a new location, while the TLS
// pin authenticates the certificate authority, not the host: these hooks
// keep both on the endpoint the pin decision was made for. Pure functions of
// their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/outbound/request.h"

namespace tovra::cloud {

// The first request of a chain is via.front(); next is about to be sent.
Status RefuseCredentialDowngrade(const outbound::Request& next, const std::vector<outbound::Request>& via);
Status RequireSameRegistrableDomain(const outbound::Request& next, const std::vector<outbound::Request>& via);
// Every redirect is refused (the run-lifecycle requests follow none).
Status RefuseAllRedirects(const outbound::Request& next, const std::vector<outbound::Request>& via);
// Whether the URL's host is a loopback IP literal (not the name localhost).
bool IsLoopbackLiteralURL(const outbound::URL& url);

// The registrable domain of a host by the Public Suffix List (the public
// suffix plus one label), or nothing for a public suffix itself or a
// malformed host.
std::optional<std::string> RegistrableDomain(std::string_view host);

// The URL text with a password in its user information shown as "xxxxx".
std::string RedactedURL(const outbound::URL& url);

}  // namespace tovra::cloud
