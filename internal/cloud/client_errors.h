// The error kinds of the control-plane endpoints. Each travels as the detail
// of a tovra::Error, so callers find it anywhere in a chain with As<T>.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::cloud {

// "%s returned status %d" (Op, Code).
struct StatusError : ErrorDetail {
  std::string op;
  int code = 0;
};
Error MakeStatusError(std::string_view op, int code);

// The tenant pin refused registration; unwraps to StatusError register 409.
struct TenantPinMismatchError : ErrorDetail {
  std::string pinned_org_id;
  std::string token_org_id;
};
Error MakeTenantPinMismatchError(std::string pinned_org_id, std::string token_org_id);

// The status code of a StatusError anywhere in the chain, else 0.
int StatusCode(const Error& err);

inline constexpr Sentinel kErrDeviceKeyNotEligible{"device-key exchange not eligible"};

}  // namespace tovra::cloud
