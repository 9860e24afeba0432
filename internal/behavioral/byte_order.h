// Little- and big-endian number writing and reading for the binary forms.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tovra::behavioral::bytes {

template <class T>
void PutLE(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}
template <class T>
T GetLE(const unsigned char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}
template <class T>
void PutBE(std::string& out, T v) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}
template <class T>
T GetBE(const unsigned char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
  return static_cast<T>(v);
}
inline void PutF64(std::string& out, double d) { PutLE<std::uint64_t>(out, std::bit_cast<std::uint64_t>(d)); }
inline double GetF64(const unsigned char* p) { return std::bit_cast<double>(GetLE<std::uint64_t>(p)); }
inline void PutF32(std::string& out, float f) { PutLE<std::uint32_t>(out, std::bit_cast<std::uint32_t>(f)); }
inline float GetF32(const unsigned char* p) { return std::bit_cast<float>(GetLE<std::uint32_t>(p)); }
inline const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace tovra::behavioral::bytes
