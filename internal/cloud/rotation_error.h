// The classed error of device-key rotation: every rotation request and every
// step of the rotator reports one, and its class is what the rotation state
// file keeps as last_error_class. An error that is no RotationError reads as
// "refused" to every reader of the class.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::string_view kRotationRefused = "refused";
inline constexpr std::string_view kRotationAPIPredates = "api_predates_rotation";
inline constexpr std::string_view kRotationUnavailable = "service_unavailable";
inline constexpr std::string_view kRotationClockSkew = "clock_skew";
inline constexpr std::string_view kRotationNoLiveBinding = "no_live_binding";

// Carried as the detail of an Error whose text is msg alone.
struct RotationError : ErrorDetail {
  std::string klass;
  std::string msg;
};

Error MakeRotationError(std::string_view klass, std::string msg);

// The class of a RotationError anywhere in the chain, else "refused".
std::string RotationClassOf(const Error& err);

}  // namespace tovra::cloud
