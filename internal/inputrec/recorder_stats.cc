#include "internal/inputrec/recorder_stats.h"

#include <string_view>

#include <fmt/format.h>

namespace tovra::inputrec {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not
// one (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t ValidRuneLength(std::string_view s, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = ValidRuneLength(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028) {
      out += "\\u2028";
      i += n;
    } else if (rune == 0x2029) {
      out += "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
}

}  // namespace

std::string RecorderStats::ToJson() const {
  std::string out = "{";
  AppendKey(out, "state");
  AppendJsonString(out, state);
  AppendKey(out, "chain_id");
  AppendJsonString(out, chain_id);
  if (!last_error.empty()) {
    AppendKey(out, "last_error");
    AppendJsonString(out, last_error);
  }
  AppendKey(out, "enqueued");
  out += fmt::to_string(enqueued);
  AppendKey(out, "written");
  out += fmt::to_string(written);
  AppendKey(out, "dropped");
  out += fmt::to_string(dropped);
  AppendKey(out, "dropped_bytes");
  out += fmt::to_string(dropped_bytes);
  if (!void_reasons.empty()) {
    AppendKey(out, "void_reasons");
    out.push_back('{');
    bool first = true;
    for (const auto& [reason, count] : void_reasons) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, reason);
      out.push_back(':');
      out += fmt::to_string(count);
    }
    out.push_back('}');
  }
  AppendKey(out, "segments");
  out += fmt::to_string(segments);
  AppendKey(out, "bytes");
  out += fmt::to_string(bytes);
  AppendKey(out, "trash_pending_bytes");
  out += fmt::to_string(trash_pending_bytes);
  AppendKey(out, "trash_stuck_bytes");
  out += fmt::to_string(trash_stuck_bytes);
  AppendKey(out, "deleter_stalled");
  out += deleter_stalled ? "true" : "false";
  out.push_back('}');
  return out;
}

}  // namespace tovra::inputrec
