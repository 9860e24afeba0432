#include "internal/configtext/show.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace tovra::configtext {
namespace {

// Byte-wise (Latin-1) matching: every byte is one character, so text that is
// not valid UTF-8 is still matched, and refused, by the same rules.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 word{"^[A-Za-z]{1,12}$", ByteOptions()};
  RE2 number{"^[0-9]{1,10}$", ByteOptions()};
  RE2 placeholder{
      "^<((more than )?[0-9]{1,20} bytes|a list|a mapping|a value|nothing), not shown>$",
      ByteOptions()};
};

const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

}  // namespace

std::string Show(std::string_view value) {
  if (value.empty()) return {};
  const Patterns& p = GetPatterns();
  const re2::StringPiece v(value.data(), value.size());
  if (RE2::FullMatch(v, p.word) || RE2::FullMatch(v, p.number) ||
      RE2::FullMatch(v, p.placeholder)) {
    return std::string(value);
  }
  return fmt::format("<{} bytes, not shown>", value.size());
}

}  // namespace tovra::configtext
