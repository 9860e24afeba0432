#include <string>

#include "cmd/tovra-hook/sanitize.h"
#include "hooks/shared/shapes/shapes.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/hidden.h"

namespace tovra::shapes {

namespace {

constexpr std::size_t kReasonLimit = 300;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Every hidden or control character as U+FFFD.
std::string MarkHidden(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = textfmt::DecodeRune(s);
    if (!d.valid || textutil::IsHiddenOrControl(d.rune)) {
      textfmt::AppendUTF8(out, 0xFFFD);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string SanitizeReason(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto d = textfmt::DecodeRune(rest);
    if (!d.valid) {
      textfmt::AppendUTF8(line, 0xFFFD);
    } else if (d.rune == '\t') {
      line += ' ';
    } else if (d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune <= 0x9F)) {
      textfmt::AppendUTF8(line, 0xFFFD);
    } else {
      line.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  ReplaceAll(line, "Tovra:", "Tovra\xcb\x90");
  ReplaceAll(line, "tovra:", "tovra\xcb\x90");
  // A daemon message carries agent-supplied text: no other spelling of our
  // prefix, and no bidi override or invisible character, may reach the agent.
  line = MarkHidden(hook::DefangOurPrefix(line));
  if (line.size() <= kReasonLimit) return line;
  std::size_t end = 0;
  std::string_view s = line;
  while (end < s.size()) {
    const auto d = textfmt::DecodeRune(s.substr(end));
    if (end + d.size > kReasonLimit) break;
    end += d.size;
  }
  line.resize(end);
  line.append(hook::kSanitizeTruncated);
  return line;
}

}  // namespace tovra::shapes
