// The control-plane side of device-key rotation: the classed status mapping,
// the clock rule and the 401 diagnosis. The requests themselves are methods
// of Client (RotateBind, ProveKey, RetirePubkey, ServerClockSkew).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/cloud/client.h"
#include "internal/cloud/rotation_error.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

// The audiences of the rotation bind and the retire; the control plane checks
// the same texts.
inline constexpr std::string_view kRotationAudience = "tovra-key-rotation";
inline constexpr std::string_view kRetireAudience = "tovra-key-retire";
inline constexpr std::chrono::seconds kMaxRotationSkew{90};

// operation: "rotation-bind", "possession-proof" or "retire".
Error RotationStatusError(std::string_view operation, int status);
Error ClockSkewError(std::chrono::nanoseconds skew);

// Nothing unless the server's clock is known and off by more than 90 s.
Status CheckRotationClockSkew(Client& client);
// A "refused" error becomes the clock-skew error when the clock explains it.
Error DiagnoseRotation401(Client& client, const Error& err);

// Lowercase hex SHA-256 of the text exactly as given.
std::string PubkeySHA256(std::string_view pem);

}  // namespace tovra::cloud
