// Small text helpers the prompt's parts share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::promptsummary {

inline std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The text without leading and trailing ASCII white space.
inline std::string TrimBlank(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace tovra::promptsummary
