#include <string>

#include "cmd/tovra-hook/sanitize.h"
#include "hooks/shared/shapes/shapes.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/cut.h"
#include "internal/textutil/hidden.h"

namespace tovra::shapes {

namespace {

constexpr std::size_t kReasonLimit = 300;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// s with tabs as spaces, and every invalid byte and every character that mark
// holds for as U+FFFD.
std::string MarkRunes(std::string_view s, bool (*mark)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = textfmt::DecodeRune(s);
    if (d.valid && d.rune == '\t') {
      out += ' ';
    } else if (!d.valid || mark(d.rune)) {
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
  // Controls are marked before our prefix is looked for, so that a line
  // break between a spelling of it and its colon does not read as white
  // space; hidden characters only after, so that one the prefix check reads
  // past cannot hide the colon from it.
  std::string line = MarkRunes(text, IsControl);
  ReplaceAll(line, "Tovra:", "Tovra\xcb\x90");
  ReplaceAll(line, "tovra:", "tovra\xcb\x90");
  // A daemon message carries agent-supplied text: no other spelling of our
  // prefix, and no bidi override or invisible character, may reach the agent.
  line = MarkRunes(hook::DefangOurPrefix(line), textutil::IsHiddenOrControl);
  if (line.size() <= kReasonLimit) return line;
  line.resize(textutil::CutIndex(line, kReasonLimit));
  line.append(hook::kSanitizeTruncated);
  return line;
}

}  // namespace tovra::shapes
