#include "internal/classify/prefilter.h"

#include <re2/re2.h>

namespace tovra::classify {

namespace {

bool DigitIsh(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.';
}

// Appends [a, b) to ws, extending the last window when it starts at or
// before that window's end.
void AddMerged(std::vector<Window>& ws, std::size_t a, std::size_t b) {
  if (!ws.empty() && a <= ws.back().end) {
    if (b > ws.back().end) ws.back().end = b;
    return;
  }
  ws.push_back({a, b});
}

}  // namespace

bool InWindow(std::string_view text, std::size_t start, std::size_t end, const re2::RE2* pattern) {
  if (pattern == nullptr) return false;
  if (start > text.size()) start = text.size();
  if (end > text.size()) end = text.size();
  std::size_t before = start > kNearBytes ? start - kNearBytes : 0;
  if (RE2::PartialMatch(text.substr(before, start - before), *pattern)) return true;
  std::size_t after = std::min(text.size(), end + kNearBytes);
  return RE2::PartialMatch(text.substr(end, after - end), *pattern);
}

const re2::RE2& TestWords() {
  static const re2::RE2 re("(?i)\\b(test|example|sample|dummy|fake|fixture|placeholder|lorem)\\b");
  return re;
}

bool Demoted(std::string_view text, std::size_t start, std::size_t end) {
  return InWindow(text, start, end, &TestWords());
}

std::vector<Window> DigitWindows(std::string_view text, std::size_t min_digits, std::size_t padding) {
  std::vector<Window> ws;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!DigitIsh(text[i])) {
      ++i;
      continue;
    }
    std::size_t run = i;
    std::size_t digits = 0;
    while (i < text.size() && DigitIsh(text[i])) {
      if (text[i] >= '0' && text[i] <= '9') ++digits;
      ++i;
    }
    if (digits < min_digits) continue;
    AddMerged(ws, run > padding ? run - padding : 0, std::min(text.size(), i + padding));
  }
  return ws;
}

std::vector<Window> ByteWindows(std::string_view text, char b, std::size_t padding) {
  std::vector<Window> ws;
  for (std::size_t i = text.find(b); i != std::string_view::npos; i = text.find(b, i + 1)) {
    AddMerged(ws, i > padding ? i - padding : 0, std::min(text.size(), i + padding));
  }
  return ws;
}

std::vector<Window> IbanWindows(std::string_view text, std::size_t reach) {
  std::vector<Window> ws;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    if (upper(text[i]) && upper(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
      AddMerged(ws, i > 2 ? i - 2 : 0, std::min(text.size(), i + reach));
    }
  }
  return ws;
}

}  // namespace tovra::classify
