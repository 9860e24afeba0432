// The framing of both approval pipes: a 4-byte big-endian body length, then
// one JSON object of that many bytes. A length of 0 or above the receiver's
// limit is refused before the body is read; a sender never writes a body
// above its limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/hookwire/stream.h"

namespace tovra::approval::pipe {

// The bad-frame errors of the two pipes; callers test for them with Is.
inline constexpr Sentinel kErrBadFrame{"approval channel: bad frame"};
inline constexpr Sentinel kErrBadAdminFrame{"approvalpipe: bad admin frame"};

// Largest bodies: tray helper to daemon, daemon to tray helper, and the
// administrator pipe both ways.
inline constexpr std::size_t kHelperInMax = 65536;
inline constexpr std::size_t kHelperOutMax = 262144;
inline constexpr std::size_t kAdminMax = 65536;

// The whole frame (header and body), or "<bad>: N bytes over LIMIT".
Result<std::string> EncodeFrame(std::string_view body, std::size_t limit, const Sentinel& bad = kErrBadFrame);
// Encodes and writes the frame with one write call.
Status WriteFrame(hookwire::ByteWriter& w, std::string_view body, std::size_t limit,
                  const Sentinel& bad = kErrBadFrame);
// Reads one frame's body. A header of 0 or above limit fails with
// "<bad>: length N" without reading the body; a short read gives the
// reader's error (hookwire::kErrEOF when no byte of that read arrived,
// kErrUnexpectedEOF when some did).
Result<std::string> ReadFrame(hookwire::ByteReader& r, std::size_t limit, const Sentinel& bad = kErrBadFrame);

// The administrator pipe's pair: the same header, the fixed limit 65536.
Status WriteAdminFrame(hookwire::ByteWriter& w, std::string_view body);
Result<std::string> ReadAdminFrame(hookwire::ByteReader& r);

}  // namespace tovra::approval::pipe
