// The opening of a tray-helper connection on the daemon's side: a 25 ms quiet
// window (a helper that speaks first is older than this daemon), the 32-byte
// challenge, and a hello v1 carrying that challenge within 5 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/approval/pipe/messages.h"
#include "internal/approval/pipe/transport.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr Sentinel kErrEarlyBytes{"approval: bytes arrived before the challenge"};
inline constexpr Sentinel kErrBadHello{
    "approval: the first frame after the challenge is not hello v1 with the challenge nonce"};

inline constexpr std::string_view kEarlyBytesText = "a frame arrived before the challenge (a helper older than this daemon?)";
inline constexpr std::string_view kBadHelloText = "expected hello v1 carrying the challenge nonce";

struct HandshakeTimings {
  std::chrono::milliseconds quiet{25};
  std::chrono::milliseconds hello{5000};
  std::chrono::milliseconds error_write{2000};
};

// n secure random bytes; empty means the system's.
using Random = std::function<Result<std::string>(std::size_t n)>;

// Runs the opening and returns the accepted hello. Refusals that count as a
// refused helper wrap kErrEarlyBytes or kErrBadHello (a bad-length hello
// included); silence and end of stream fail with their own errors.
Result<Hello> Handshake(Conn& c, const Random& random = {}, const HandshakeTimings& t = {});

// Whether an opening's failure counts as a refused helper.
bool RefusedAtOpening(const Error& e);

}  // namespace tovra::approval::pipe
