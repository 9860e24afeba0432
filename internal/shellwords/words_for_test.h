// Compact text forms of an analysis result, for table tests: each command
// word as "prog arg arg", a dynamic argument shown as "$?", an argument
// that is empty or holds a blank in single quotes, words joined by " | ".
#pragma once

#include <string>
#include <vector>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/token.h"

namespace tovra::shellwords {

inline std::string ShowWord(const hookwire::CommandWord& w) {
  std::string out = w.prog;
  for (const std::string& a : w.argv) {
    out.push_back(' ');
    if (a == kDynMarker) {
      out += "$?";
    } else if (a.empty() || a.find_first_of(" \t\n") != std::string::npos) {
      out += "'" + a + "'";
    } else {
      out += a;
    }
  }
  return out;
}

// Every command word, in order.
inline std::string ShowWords(const Result& r) {
  std::string out;
  for (const auto& w : r.words) {
    if (!out.empty()) out += " | ";
    out += ShowWord(w);
  }
  return out;
}

// Every command word with its origin and depth: "rm -rf x@func_body/0".
inline std::string ShowPlaces(const Result& r) {
  std::string out;
  for (const auto& w : r.words) {
    if (!out.empty()) out += " | ";
    out += ShowWord(w) + "@" + w.origin + "/" + std::to_string(w.depth);
  }
  return out;
}

inline Options Generous() { return Options{.timeout = std::chrono::seconds(20)}; }

struct WalkCase {
  std::string text;
  std::string words;                // ShowWords
  std::vector<std::string> opaque;  // sorted reasons
};

}  // namespace tovra::shellwords
