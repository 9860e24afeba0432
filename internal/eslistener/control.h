// The control direction of the link: the sealed envelope that carries one
// control body to the endpoint-security extension, its framing, and the
// connection a sender writes it to.
//
// A frame on the wire is a 4-byte big-endian length followed by the compact
// JSON envelope {"v":1,"type":"tovra.control.v1","alg":"hmac-sha256",
// "mac":<64 lowercase hex digits>,"body":<standard base64>}; the mac is the
// HMAC-SHA-256 of the body bytes under the link secret's bytes as written.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::eslistener {

// Every control push tests for this by identity: no control peer connected.
inline constexpr Sentinel kErrNoControlPeer{"eslistener: no authenticated extension connected"};

// The largest envelope a control frame may carry, in bytes.
inline constexpr std::size_t kMaxControlEnvelope = 1048576;
// How long one frame's write may take.
inline constexpr std::chrono::seconds kControlWriteTimeout{2};

// The framed envelope of body under secret. Fails for an empty body
// ("eslistener: refusing to seal an empty control body") and for an envelope
// over kMaxControlEnvelope ("eslistener: control frame is %d bytes, over the
// %d cap").
Result<std::string> SealControlFrame(std::string_view secret, std::string_view body);

// The authenticated control peer's connection as a sender sees it.
// Implementations are safe to close from another thread while a write runs.
class ControlConn {
 public:
  virtual ~ControlConn() = default;
  // Bounds the writes that follow; a zero time point clears the bound.
  virtual Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Writes bytes; the count written, which may be short, or the error.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

}  // namespace tovra::eslistener
