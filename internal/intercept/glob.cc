#include "internal/intercept/glob.h"

namespace tovra::intercept {

// Iterative matcher with one backtrack point (the last star). It accepts
// exactly what the backtracking "try every suffix" matcher accepts: a later
// star can absorb anything an earlier one would have, so only the last star's
// position ever needs moving. Patterns and host names come from traffic and
// files, so it must not recurse or go exponential.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t g = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < pattern.size() && pattern[g] == '*') {
      while (g < pattern.size() && pattern[g] == '*') ++g;
      if (g == pattern.size()) return true;
      star = g;
      mark = t;
      continue;
    }
    if (g < pattern.size() && (pattern[g] == '?' || pattern[g] == text[t])) {
      ++g;
      ++t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    g = star;
    t = ++mark;
  }
  while (g < pattern.size() && pattern[g] == '*') ++g;
  return g == pattern.size();
}

}  // namespace tovra::intercept
