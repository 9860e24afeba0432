// Ed25519 verification keys compiled into the program (or given through a
// setting whose default is compiled in), as PEM "PUBLIC KEY" text.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::crypto::verifykey {

// The 32 raw bytes of the Ed25519 key in the first PEM block of pem. Errors:
// "verifykey: no PEM block found", "verifykey: PEM block is %q, want
// \"PUBLIC KEY\"", "verifykey: parse PKIX public key: ...",
// "verifykey: PEM holds a %T, want a 32-byte ed25519 public key".
Result<std::string> ParsePEM(std::string_view pem);

// ParsePEM of a built-in key named name (for messages). A failure is a fault
// of the build: "verifykey: embedded %s is not an ed25519 public key: %v".
// The caller decides to stop; nothing here exits the process.
Result<std::string> Load(std::string_view pem, std::string_view name);
// Standard Base64 with padding (44 characters) of Load's bytes.
Result<std::string> MustBase64(std::string_view pem, std::string_view name);

}  // namespace tovra::crypto::verifykey
