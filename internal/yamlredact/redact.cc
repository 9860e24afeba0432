#include "internal/yamlredact/redact.h"

#include <array>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/configtext/byte_regex.h"
#include "internal/configtext/show.h"
#include "internal/yaml/type_error.h"

namespace tovra::yamlredact {
namespace {

using configtext::ByteRegexOptions;

struct Patterns {
  RE2 type_mismatch{"^(line [0-9]+: cannot decode )(\\S+)( `(.*)`)?( into .+)$", ByteRegexOptions()};
  RE2 quoted{"\"(?:[^\"\\\\]|\\\\.)*\"|`[^`]*`|'[^']*'", ByteRegexOptions()};
};

const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

constexpr std::array<std::string_view, 10> kStandardTags = {
    "!!seq", "!!str", "!!int", "!!map", "!!bool",
    "!!null", "!!float", "!!merge", "!!binary", "!!timestamp"};

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

std::string RedactSpans(std::string_view message, const KeepFunc& keep) {
  const RE2& quoted = GetPatterns().quoted;
  const re2::StringPiece text(message.data(), message.size());
  std::string out;
  out.reserve(message.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < message.size() &&
         quoted.Match(text, pos, message.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - message.data());
    out.append(message.substr(pos, start - pos));
    const std::string_view span = View(m);
    const std::string_view inner = span.substr(1, span.size() - 2);
    if (inner.size() <= 1 || (keep && keep(inner))) {
      out.append(span);
    } else {
      out.push_back(span.front());
      out.append(configtext::Show(inner));
      out.push_back(span.back());
    }
    pos = start + span.size();
  }
  out.append(message.substr(pos));
  return out;
}

}  // namespace

std::string TagName(std::string_view tag) {
  for (std::string_view t : kStandardTags) {
    if (tag == t) return std::string(tag);
  }
  return "a custom tag";
}

std::string ErrorValue(std::string_view value) {
  if (value.size() == 10 && value.ends_with("...")) return std::string(configtext::kMoreThanTenBytes);
  return configtext::Show(value);
}

std::string Text(std::string_view message, const KeepFunc& keep) {
  const re2::StringPiece text(message.data(), message.size());
  std::array<re2::StringPiece, 6> g;
  if (GetPatterns().type_mismatch.Match(text, 0, message.size(), RE2::UNANCHORED, g.data(),
                                        static_cast<int>(g.size()))) {
    std::string out(View(g[1]));
    out += TagName(View(g[2]));
    if (g[3].data() != nullptr) {
      out += " `";
      out += ErrorValue(View(g[4]));
      out += '`';
    }
    out += View(g[5]);
    return out;
  }
  return RedactSpans(message, keep);
}

tovra::Error Error(const tovra::Error& err, const KeepFunc& keep) {
  if (const auto* te = tovra::As<yaml::TypeError>(err)) {
    std::vector<std::string> messages;
    messages.reserve(te->errors.size());
    for (const std::string& m : te->errors) messages.push_back(Text(m, keep));
    return yaml::MakeTypeError(std::move(messages));
  }
  return tovra::Error(Text(err.Text(), keep));
}

std::optional<tovra::Error> Error(const std::optional<tovra::Error>& err, const KeepFunc& keep) {
  if (!err) return std::nullopt;
  return Error(*err, keep);
}

}  // namespace tovra::yamlredact
