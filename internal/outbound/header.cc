#include "internal/outbound/header.h"

#include <algorithm>

#include "internal/textfmt/ascii.h"

namespace tovra::outbound {
namespace {

bool IsTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

Status CheckField(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return Fail("outbound: header name is not a token");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail("outbound: header value holds CR, LF or NUL");
  }
  return {};
}

}  // namespace

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar);
}

Status Header::Add(std::string_view name, std::string_view value) {
  if (auto st = CheckField(name, value); !st) return st;
  fields_.push_back({std::string(name), std::string(value)});
  return {};
}

Status Header::Set(std::string_view name, std::string_view value) {
  if (auto st = CheckField(name, value); !st) return st;
  Del(name);
  fields_.push_back({std::string(name), std::string(value)});
  return {};
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return textfmt::EqualFoldASCII(f.name, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (textfmt::EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (textfmt::EqualFoldASCII(f.name, name)) return f.value;
  }
  return {};
}

void AddResponseLine(Header& header, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    header = Header();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
      s.remove_suffix(1);
    }
    return s;
  };
  (void)header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

}  // namespace tovra::outbound
