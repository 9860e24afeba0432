#include "internal/codexhooks/command_line.h"

#include <charconv>

#include "internal/textfmt/ascii.h"

namespace tovra::codexhooks {

std::vector<std::string> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  bool present = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      present = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (present || !cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      present = false;
      continue;
    }
    cur += c;
  }
  if (present || !cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool IsTovraHookProgram(std::string_view command) {
  const std::vector<std::string> words = SplitCommand(command);
  if (words.empty()) return false;
  std::string_view first = words.front();
  if (std::size_t at = first.find_last_of("/\\"); at != std::string_view::npos) first.remove_prefix(at + 1);
  const std::string lower = textfmt::LowerASCII(first);
  return lower == "tovra-hook" || lower == "tovra-hook.exe";
}

std::optional<std::int64_t> CommandHoldBudget(std::string_view command) {
  const std::vector<std::string> words = SplitCommand(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      w.remove_prefix(2);
    } else if (w.starts_with("-")) {
      w.remove_prefix(1);
    } else {
      continue;
    }
    std::string_view value;
    if (w.starts_with("hold-budget=")) {
      value = w.substr(12);
    } else if (w == "hold-budget" && i + 1 < words.size()) {
      value = words[i + 1];
    } else {
      continue;
    }
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace tovra::codexhooks
