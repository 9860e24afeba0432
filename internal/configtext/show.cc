#include "internal/configtext/show.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/configtext/byte_regex.h"

namespace tovra::configtext {
namespace {

struct Patterns {
  RE2 word{"^[A-Za-z]{1,12}$", ByteRegexOptions()};
  RE2 number{"^[0-9]{1,10}$", ByteRegexOptions()};
  RE2 placeholder{
      "^<((more than )?[0-9]{1,20} bytes|a list|a mapping|a value|nothing), not shown>$",
      ByteRegexOptions()};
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
