// Byte-budget cuts of UTF-8 text. A cut never splits a UTF-8 sequence; a run
// of four or more continuation bytes is not text and is cut where asked.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovra::textutil {

// The largest index <= n at which s can be cut without splitting a UTF-8
// sequence: 0 when n < 1, s.size() when n >= s.size().
std::size_t CutIndex(std::string_view s, std::int64_t n);
std::size_t CutIndex(std::span<const std::uint8_t> b, std::int64_t n);
std::size_t CutIndex(std::span<const std::byte> b, std::int64_t n);

// The smallest index >= s.size() - n at which a suffix can start without
// beginning inside a UTF-8 sequence: s.size() when n < 1, 0 when n >= s.size().
// The suffix from the returned index is never longer than n bytes.
std::size_t TailIndex(std::string_view s, std::int64_t n);

// s when it is at most n bytes long, else its first CutIndex(s, n) bytes.
// No mark is added; callers append their own.
std::string TruncateBytes(std::string_view s, std::int64_t n);

// s when it is at most n bytes long, else its first CutIndex(s, n) bytes
// followed by "..." (so up to n + 3 bytes). For n <= 0 a non-empty s gives
// "..." and the empty s gives "".
std::string TruncateWithEllipsis(std::string_view s, std::int64_t n);

}  // namespace tovra::textutil
