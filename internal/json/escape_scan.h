// The search shared by the reader's string scan and the writer's escaping:
// the first byte that a JSON string text cannot carry as it is. Both sides
// stop on the same bytes ('"', '\\', controls, and every non-ASCII byte, whose
// UTF-8 they check separately); the writer's HTML-safe form also stops on
// '<', '>' and '&'. Inline, as both run it over every string byte.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovra::json::scan {

#if defined(__SSE2__)
// One bit per byte of v that FindStringSpecial stops on.
template <bool kHtml>
inline unsigned SpecialMask(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so one test finds both
  // control characters and non-ASCII bytes.
  __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  if constexpr (kHtml) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Whether FindStringSpecial stops on c.
template <bool kHtml>
constexpr bool IsStringSpecial(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || (kHtml && (c == '<' || c == '>' || c == '&'));
}

// Offset from p of the first byte that is '"', '\\', below 0x20 or at least
// 0x80 (with kHtml also '<', '>' or '&'), or end - p when there is none.
template <bool kHtml = false>
inline std::size_t FindStringSpecial(const unsigned char* p, const unsigned char* end) {
  const unsigned char* s = p;
#if defined(__SSE2__)
  while (end - s >= 16) {
    unsigned bits = SpecialMask<kHtml>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    if (bits != 0) return static_cast<std::size_t>(s - p) + static_cast<unsigned>(__builtin_ctz(bits));
    s += 16;
  }
#endif
  while (s < end && !IsStringSpecial<kHtml>(*s)) ++s;
  return static_cast<std::size_t>(s - p);
}

}  // namespace tovra::json::scan
