#include "internal/yaml/scalar_writer.h"

#include <fmt/format.h>

#include "internal/textfmt/utf8.h"
#include "internal/yaml/resolve.h"

namespace tovra::yaml {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A deliberately small plain alphabet: letters, digits and "_ . / + = -"
// (the characters of identifiers, paths and base64 tokens), starting with a
// letter, a digit, "_", "." or "/". None of them is an indicator in any
// position, so only the type a reader resolves can change the meaning.
bool PlainSafe(std::string_view s) {
  if (s.empty()) return false;
  char first = s[0];
  if (!(IsAlnum(first) || first == '_' || first == '.' || first == '/')) return false;
  if (s.starts_with("...")) return false;  // the document end marker
  for (char c : s) {
    if (!(IsAlnum(c) || c == '_' || c == '.' || c == '/' || c == '+' || c == '=' || c == '-')) {
      return false;
    }
  }
  if (ResolvePlain(s) != "!!str") return false;
  // Words that YAML 1.1 readers take for booleans or the value key.
  if (ParseOldBool(s) || s == "=") return false;
  return true;
}

}  // namespace

Result<std::string> WriteDoubleQuoted(std::string_view text) {
  if (!textfmt::ValidUTF8(text)) {
    return Fail("yaml: a value that is not valid UTF-8 cannot be written");
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    textfmt::DecodedRune r = textfmt::DecodeRune(text.substr(i));
    char32_t c = r.rune;
    i += r.size;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0xA0:
        out += "\\_";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    } else {
      textfmt::AppendUTF8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> WriteScalar(std::string_view text) {
  if (PlainSafe(text)) return std::string(text);
  return WriteDoubleQuoted(text);
}

}  // namespace tovra::yaml
