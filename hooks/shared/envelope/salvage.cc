#include "hooks/shared/envelope/salvage.h"

namespace tovra::envelope {

namespace {

// \" \/ \\ \n \r \t become their characters; every other escape, \u ones
// included, stays as written, and so does a trailing backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[i + 1];
    switch (n) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default:
        out += '\\';
        out += n;
        break;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> Salvage(std::string_view bytes, const std::set<std::string, std::less<>>& wanted) {
  std::map<std::string, std::string> out;
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  std::string cur;
  std::string pending;
  bool has_pending = false;
  bool after_colon = false;
  for (const char c : bytes) {
    if (in_string) {
      if (escape) {
        cur += '\\';
        cur += c;
        escape = false;
        continue;
      }
      if (c == '\\') {
        escape = true;
        continue;
      }
      if (c != '"') {
        cur += c;
        continue;
      }
      in_string = false;
      if (depth != 1) continue;
      if (after_colon && has_pending) {
        out[pending] = Unescape(cur);
        has_pending = false;
        after_colon = false;
      } else if (!after_colon) {
        has_pending = wanted.contains(cur);
        if (has_pending) pending = cur;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        cur.clear();
        break;
      case ',':
        has_pending = false;
        after_colon = false;
        break;
      case ':':
        if (depth == 1 && has_pending) after_colon = true;
        break;
      case '{':
      case '[':
        ++depth;
        has_pending = false;
        after_colon = false;
        break;
      case '}':
      case ']':
        --depth;
        has_pending = false;
        after_colon = false;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace tovra::envelope
