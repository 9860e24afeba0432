#include "cmd/tovra/leading_int.h"

#include <cstddef>

namespace tovra::cmd {

Result<int> LeadingInt(std::string_view word) {
  std::size_t i = 0;
  bool neg = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) neg = word[i++] == '-';
  const std::size_t digits = i;
  long long v = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
    v = v * 10 + (word[i] - '0');
    if (v > 1'000'000'000LL) return Fail(Error("value out of range"));
    ++i;
  }
  if (i == digits) return Fail(Error("expected integer"));
  return static_cast<int>(neg ? -v : v);
}

}  // namespace tovra::cmd
