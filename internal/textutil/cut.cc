#include "internal/textutil/cut.h"

namespace tovra::textutil {
namespace {

bool IsContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the sequence that b starts; 1 for bytes that start none.
std::size_t SequenceLen(std::uint8_t b) {
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}

std::size_t CutIndexBytes(const std::uint8_t* s, std::size_t len, std::int64_t n) {
  if (n < 1) return 0;
  if (static_cast<std::uint64_t>(n) >= len) return len;
  const std::size_t cut = static_cast<std::size_t>(n);
  if (!IsContinuation(s[cut])) return cut;
  const std::size_t lowest = cut >= 3 ? cut - 3 : 0;
  for (std::size_t i = cut; i-- > lowest;) {
    if (!IsContinuation(s[i])) {
      return i + SequenceLen(s[i]) > cut ? i : cut;
    }
  }
  return cut;
}

}  // namespace

std::size_t CutIndex(std::string_view s, std::int64_t n) {
  return CutIndexBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), n);
}

std::size_t CutIndex(std::span<const std::uint8_t> b, std::int64_t n) {
  return CutIndexBytes(b.data(), b.size(), n);
}

std::size_t CutIndex(std::span<const std::byte> b, std::int64_t n) {
  return CutIndexBytes(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), n);
}

std::size_t TailIndex(std::string_view text, std::int64_t n) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  if (n < 1) return len;
  if (static_cast<std::uint64_t>(n) >= len) return 0;
  std::size_t i = len - static_cast<std::size_t>(n);
  if (!IsContinuation(s[i])) return i;
  const std::size_t lowest = i >= 3 ? i - 3 : 0;
  for (std::size_t j = i; j-- > lowest;) {
    if (!IsContinuation(s[j])) {
      const std::size_t end = j + SequenceLen(s[j]);
      while (i < len && i < end && IsContinuation(s[i])) ++i;
      return i;
    }
  }
  return i;
}

std::string TruncateBytes(std::string_view s, std::int64_t n) {
  if (n >= 0 && static_cast<std::uint64_t>(n) >= s.size()) return std::string(s);
  return std::string(s.substr(0, CutIndex(s, n)));
}

std::string TruncateWithEllipsis(std::string_view s, std::int64_t n) {
  if (s.empty()) return {};
  if (n >= 0 && static_cast<std::uint64_t>(n) >= s.size()) return std::string(s);
  std::string out(s.substr(0, CutIndex(s, n)));
  out += "...";
  return out;
}

}  // namespace tovra::textutil
