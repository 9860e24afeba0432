#include "internal/outbound/url.h"

#include <arpa/inet.h>

#include <cstdint>

#include <fmt/format.h>

namespace tovra::outbound {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool IsGenDelim(char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
      return true;
    default:
      return false;
  }
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error Bad(std::string_view what, std::size_t offset) {
  return Errorf("outbound: invalid URL: {} at byte {}", what, offset);
}

// Checks a component made of pchar-like bytes plus the extra set; percent
// escapes must be complete. base is the component's offset in the whole text.
Status CheckComponent(std::string_view s, std::size_t base, std::string_view extra,
                      std::string_view name) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Bad(fmt::format("malformed percent escape in the {}", name), base + i));
      }
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return Fail(Bad(fmt::format("byte not allowed in the {}", name), base + i));
  }
  return {};
}

// The last label of a host name decides whether readers treat it as IPv4:
// all digits, or "0x" and hex digits.
bool LooksNumeric(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status ParseHost(std::string_view host, std::size_t base, URL& url) {
  if (host.empty()) return {};
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != host.size() - 1) return Fail(Bad("malformed bracketed host", base));
    std::string_view inner = host.substr(1, close - 1);
    if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
      return Fail(Bad("IPvFuture literal not supported", base + 1));
    }
    if (inner.find('%') != std::string_view::npos) {
      return Fail(Bad("IPv6 zone identifier not allowed", base + 1 + inner.find('%')));
    }
    unsigned char bytes[16];
    if (!ParseIPv6(inner, bytes)) return Fail(Bad("malformed IPv6 literal", base + 1));
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) {
      return Fail(Bad("malformed IPv6 literal", base + 1));
    }
    url.host = buf;
    url.host_kind = HostKind::kIPv6;
    return {};
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') return Fail(Bad("percent escape in the host", base + i));
    if (!(IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_')) {
      return Fail(Bad("byte not allowed in the host", base + i));
    }
  }
  // Labels: no empty label except one trailing dot of a fully qualified name.
  std::string_view body = host;
  if (body.back() == '.') body.remove_suffix(1);
  if (body.empty()) return Fail(Bad("empty host label", base));
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t dot = body.find('.', start);
    const std::string_view label = body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return Fail(Bad("empty host label", base + start));
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (LooksNumeric(last)) {
    unsigned char v4[4];
    if (host.back() == '.' || !ParseIPv4(host, v4)) {
      return Fail(Bad("host is neither a name nor a dotted-decimal IPv4 address", base));
    }
    url.host = std::string(host);
    url.host_kind = HostKind::kIPv4;
    return {};
  }
  url.host.clear();
  url.host.reserve(host.size());
  for (char c : host) url.host.push_back(Lower(c));
  url.host_kind = HostKind::kName;
  return {};
}

Status ParsePort(std::string_view port, std::size_t base, URL& url) {
  if (port.empty()) return {};
  if (port.size() > 5) return Fail(Bad("port out of range", base));
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < port.size(); ++i) {
    if (!IsDigit(port[i])) return Fail(Bad("byte not allowed in the port", base + i));
    v = v * 10 + static_cast<std::uint32_t>(port[i] - '0');
  }
  if (port.size() > 1 && port[0] == '0') return Fail(Bad("port with a leading zero", base));
  if (v > 65535) return Fail(Bad("port out of range", base));
  url.port = std::string(port);
  return {};
}

Status ParseAuthority(std::string_view auth, std::size_t base, URL& url) {
  url.has_authority = true;
  std::size_t host_at = 0;
  const std::size_t at = auth.find('@');
  if (at != std::string_view::npos) {
    if (auth.find('@', at + 1) != std::string_view::npos) {
      return Fail(Bad("more than one '@' in the authority", base + auth.find('@', at + 1)));
    }
    const std::string_view userinfo = auth.substr(0, at);
    if (auto st = CheckComponent(userinfo, base, ":", "user information"); !st) return st;
    url.has_userinfo = true;
    url.userinfo = std::string(userinfo);
    host_at = at + 1;
  }
  std::string_view hostport = auth.substr(host_at);
  const std::size_t hp_base = base + host_at;
  std::string_view host = hostport;
  std::string_view port;
  std::size_t port_base = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Bad("unterminated IPv6 literal", hp_base));
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Bad("bytes after the IPv6 literal", hp_base + close + 1));
      port = rest.substr(1);
      port_base = hp_base + close + 2;
    }
  } else {
    const std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      port_base = hp_base + colon + 1;
    }
    if (const std::size_t b = hostport.find_first_of("[]"); b != std::string_view::npos) {
      return Fail(Bad("bracket outside an IPv6 literal", hp_base + b));
    }
  }
  if (auto st = ParseHost(host, hp_base, url); !st) return st;
  return ParsePort(port, port_base, url);
}

}  // namespace

bool ParseIPv4(std::string_view text, unsigned char out[4]) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return false;
    out[part] = static_cast<unsigned char>(v);
  }
  return i == text.size();
}

bool ParseIPv6(std::string_view text, unsigned char out[16]) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  for (char c : text) {
    if (!(IsHex(c) || c == ':' || c == '.')) return false;
  }
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

std::string URL::EffectivePort() const {
  if (!port.empty()) return port;
  return scheme == "http" ? "80" : "443";
}

std::string URL::HostPort() const {
  std::string out = host_kind == HostKind::kIPv6 ? "[" + host + "]" : host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

std::string URL::RequestTarget() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) {
    out += '?';
    out += query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    if (has_userinfo) {
      out += userinfo;
      out += '@';
    }
    out += HostPort();
  }
  out += path;
  if (has_query) {
    out += '?';
    out += query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!(IsUnreserved(c) || IsSubDelim(c) || IsGenDelim(c) || c == '%')) {
      return Fail(Bad("byte not allowed in a URL", i));
    }
  }
  URL url;
  std::size_t pos = 0;
  const std::size_t first_delim = text.find_first_of(":/?#");
  if (first_delim != std::string_view::npos && text[first_delim] == ':') {
    const std::string_view scheme = text.substr(0, first_delim);
    if (scheme.empty()) return Fail(Bad("missing scheme", 0));
    if (!IsAlpha(scheme[0])) return Fail(Bad("malformed scheme", 0));
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = scheme[i];
      if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) {
        return Fail(Bad("malformed scheme", i));
      }
      url.scheme.push_back(Lower(c));
    }
    pos = first_delim + 1;
  }
  std::string_view rest = text.substr(pos);
  if (rest.substr(0, 2) == "//") {
    const std::size_t auth_base = pos + 2;
    const std::string_view after = rest.substr(2);
    const std::size_t end = after.find_first_of("/?#");
    const std::string_view auth = after.substr(0, end);
    if (auto st = ParseAuthority(auth, auth_base, url); !st) return Fail(st.error());
    pos = auth_base + auth.size();
    rest = text.substr(pos);
  }
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view frag = rest.substr(hash + 1);
    if (auto st = CheckComponent(frag, pos + hash + 1, ":@/?", "fragment"); !st) return Fail(st.error());
    url.has_fragment = true;
    url.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  const std::size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) {
    const std::string_view query = rest.substr(qmark + 1);
    if (auto st = CheckComponent(query, pos + qmark + 1, ":@/?", "query"); !st) return Fail(st.error());
    url.has_query = true;
    url.query = std::string(query);
    rest = rest.substr(0, qmark);
  }
  if (auto st = CheckComponent(rest, pos, ":@/", "path"); !st) return Fail(st.error());
  url.path = std::string(rest);
  return url;
}

}  // namespace tovra::outbound
