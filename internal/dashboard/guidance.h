// The deny route's guidance check: guidance text reaches agents only
// through the tray helper, so a deny over HTTP that carries any (a query
// parameter or a body key naming it, at any depth) is refused, and so is a
// body that is not empty or a JSON object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/dashboard/http.h"

namespace tovra::dashboard {

inline constexpr std::size_t kDenyBodyCap = 64 * 1024;
inline constexpr std::string_view kGuidanceRefused =
    "guidance is not accepted over HTTP; it is carried only by the Tovra helper";
inline constexpr std::string_view kDenyBodyUnreadable = "deny body unreadable or over 64 KiB";
inline constexpr std::string_view kDenyBodyNotObject = "deny body must be empty or a JSON object";

// The key names guidance: it contains "guidance" in any case.
bool IsGuidanceKey(std::string_view key);

// The refusal text for the request, empty when it passes. Reads the body.
std::string GuidanceInRequest(const Request& req);

}  // namespace tovra::dashboard
