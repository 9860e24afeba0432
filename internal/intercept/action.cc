#include "internal/intercept/action.h"

#include <array>
#include <cstdint>
#include <utility>

#include <utf8proc.h>

#include "internal/intercept/host_port.h"

namespace tovra::intercept {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kVerbPrefixes{{
    {"list", "list"},       {"get", "read"},         {"read", "read"},       {"fetch", "read"},
    {"search", "search"},   {"find", "search"},      {"query", "read"},      {"create", "create"},
    {"add", "create"},      {"insert", "create"},    {"write", "write"},     {"update", "update"},
    {"edit", "update"},     {"modify", "update"},    {"patch", "update"},    {"set", "update"},
    {"delete", "delete"},   {"remove", "delete"},    {"destroy", "delete"},  {"drop", "delete"},
    {"send", "send"},       {"post", "send"},        {"publish", "send"},    {"execute", "execute"},
    {"run", "execute"},     {"exec", "execute"},     {"invoke", "invoke"},   {"call", "invoke"},
    {"upload", "upload"},   {"download", "download"}, {"export", "export"},  {"import", "import"},
}};

std::string_view LookupVerb(std::string_view word) {
  for (const auto& [w, verb] : kVerbPrefixes) {
    if (w == word) return verb;
  }
  return {};
}

// Unicode lower-case mapping, character by character; bytes that are not
// valid UTF-8 stay as they are.
std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

std::string SanitizeSegment(std::string_view s) {
  std::string out = LowerUnicode(s);
  for (char& c : out) {
    if (c == ':' || c == '-' || c == ' ' || c == '/') c = '_';
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view InferVerb(std::string_view tool) {
  const std::string lower = LowerUnicode(tool);
  for (char sep : {'_', '-'}) {
    const std::size_t at = lower.find(sep);
    if (at != std::string::npos && at > 0) {
      if (auto v = LookupVerb(std::string_view(lower).substr(0, at)); !v.empty()) return v;
    }
  }
  if (auto v = LookupVerb(lower); !v.empty()) return v;
  for (const auto& [w, verb] : kVerbPrefixes) {
    if (std::string_view(lower).ends_with(w)) return verb;
  }
  return "invoke";
}

bool VersionSegment(std::string_view s) { return s.size() >= 2 && s[0] == 'v' && s[1] >= '0' && s[1] <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string InferPathSlug(std::string_view path) {
  if (path.empty() || path == "/") return "root";
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string last;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string seg = LowerUnicode(path.substr(0, slash));
    if (!seg.empty() && !VersionSegment(seg) && !AllDigits(seg)) last = seg;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return last.empty() ? std::string("root") : SanitizeSegment(last);
}

}  // namespace

std::string ClassifyAction(std::string_view server, std::string_view tool, std::string_view method) {
  const std::string prefix = "mcp:" + SanitizeSegment(server) + ":";
  if (method == "tools/call") return prefix + SanitizeSegment(tool) + "." + std::string(InferVerb(tool));
  if (method == "prompts/get") return prefix + "prompt.get";
  if (method == "resources/read") return prefix + "resource.read";
  return prefix + SanitizeSegment(method);
}

std::string ClassifyHTTPAction(std::string_view method, std::string_view host, std::string_view path) {
  return "http:" + SanitizeSegment(StripPort(host)) + ":" + LowerASCII(method) + "." + InferPathSlug(path);
}

}  // namespace tovra::intercept
