#include "internal/risk/glob.h"

namespace tovra::risk {

// Iterative matcher with one backtrack point (the last star): linear in
// practice and never recursive, whatever the agent names its tool.
bool GlobMatch(std::string_view glob, std::string_view text) {
  std::size_t g = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      while (g < glob.size() && glob[g] == '*') ++g;
      star = g;
      mark = t;
      continue;
    }
    if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    g = star;
    t = ++mark;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace tovra::risk
