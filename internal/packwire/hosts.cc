#include "internal/packwire/hosts.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "internal/json/document.h"
#include "internal/json/scan.h"
#include "internal/outbound/url.h"
#include "internal/packwire/analyser_options.h"
#include "internal/packwire/literal_prefix.h"
#include "internal/packwire/script_text.h"
#include "internal/packwire/words.h"
#include "internal/shellwords/parse.h"
#include "internal/textfmt/space.h"

namespace tovra::packwire {
namespace {

constexpr std::string_view kSchemes[] = {"http://", "https://", "ws://", "wss://", "ftp://", "ftps://"};
constexpr std::string_view kWrappers[] = {"sudo", "doas", "command", "env", "nice", "time", "busybox", "xargs"};
constexpr std::string_view kNetworkClients[] = {"curl", "wget",  "nc", "ncat",   "netcat", "http",
                                                "https", "xh", "httpie", "aria2c", "wscat"};

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// unreserved / pct-encoded / sub-delims, and ":" where allowed.
bool GrammarRun(std::string_view s, bool colon) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || (colon && c == ':')) continue;
    return false;
  }
  return true;
}

bool IPvFuture(std::string_view s) {
  // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    if (!(IsUnreserved(s[i]) || IsSubDelim(s[i]) || s[i] == ':')) return false;
  }
  return true;
}

// The last element of a path, trailing slashes ignored; "" gives "." and
// "/" stays "/".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view TrimOneDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

void JSONStringsInto(const json::Value& v, std::vector<std::string>& out) {
  switch (v.kind()) {
    case json::Kind::kString: out.emplace_back(v.String()); return;
    case json::Kind::kArray:
      for (const json::Value& e : v.Elements()) JSONStringsInto(e, out);
      return;
    case json::Kind::kObject: {
      // As a map: the last of equal keys wins, keys in byte order.
      std::map<std::string_view, json::Value> members;
      for (const json::Member& m : v.Members()) members.insert_or_assign(m.key, m.value);
      for (const auto& [key, value] : members) {
        out.emplace_back(key);
        JSONStringsInto(value, out);
      }
      return;
    }
    default: return;
  }
}

}  // namespace

HostTextsResult HostTexts(std::string_view text) {
  HostTextsResult out;
  if (const std::size_t end = json::scan::LeadingObjectEnd(text); end != std::string_view::npos) {
    if (Result<json::Document> doc = json::Parse(text.substr(0, end)); doc && doc->Root().IsObject()) {
      JSONStringsInto(doc->Root(), out.texts);
      out.rest = std::string(textfmt::TrimSpace(text.substr(end)));
      return out;
    }
  }
  out.rest = std::string(text);
  return out;
}

std::optional<Authority> ParseAuthority(std::string_view text) {
  // The authority of a reference "//" + text ends at the first "/", "?" or
  // "#"; what follows cannot change the host, so only it is read.
  const std::string_view auth = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  std::string_view host_port = auth;
  if (const std::size_t at = auth.find('@'); at != std::string_view::npos) {
    if (!GrammarRun(auth.substr(0, at), true)) return std::nullopt;
    host_port = auth.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(1, close - 1);
    unsigned char bytes[16];
    if (!outbound::ParseIPv6(host, bytes) && !IPvFuture(host)) return std::nullopt;
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = host_port.find(':');
    host = host_port.substr(0, colon == std::string_view::npos ? host_port.size() : colon);
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
    if (!GrammarRun(host, false)) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return std::nullopt;
  return Authority{std::string(host)};
}

bool HostLabelsOK(std::string_view name) {
  if (name.empty() || name.find('.') == std::string_view::npos) return false;
  std::size_t from = 0;
  std::string_view last;
  for (;;) {
    const std::size_t dot = name.find('.', from);
    const std::string_view label = name.substr(from, dot == std::string_view::npos ? name.npos : dot - from);
    if (label.empty()) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_')) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string HostRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (IsAlpha(text[n]) || IsDigit(text[n]) || text[n] == '-' || text[n] == '.' ||
                             text[n] == '_')) {
    ++n;
  }
  std::string run = LowerText(text.substr(0, n));
  return HostLabelsOK(run) ? run : std::string();
}

std::string AuthorityHost(std::string_view text) {
  if (std::optional<Authority> a = ParseAuthority(text)) {
    const std::string_view name = TrimOneDot(a->host);
    if (HostLabelsOK(name)) return std::string(name);
  }
  return HostRun(text);
}

std::string SchemeHost(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    const std::string_view bare = scheme.substr(0, scheme.size() - 2);  // "https:"
    if (!text.starts_with(bare)) continue;
    std::string_view rest = text.substr(bare.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::optional<Authority> a = ParseAuthority(rest);
    if (a) {
      const std::string_view name = TrimOneDot(a->host);
      if (HostLabelsOK(name)) return std::string(name);
    }
    if (std::string run = HostRun(rest); !run.empty()) return run;
    if (a) return a->host;
    return "";
  }
  return "";
}

std::vector<std::string> LiteralTokenHosts(std::string_view text) {
  std::vector<std::string> out;
  if (std::string first = SchemeHost(text); !first.empty()) out.push_back(std::move(first));
  for (std::string_view scheme : kSchemes) {
    for (std::size_t at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
      if (std::string h = AuthorityHost(text.substr(at + scheme.size())); !h.empty()) out.push_back(std::move(h));
    }
  }
  return out;
}

std::string HostLikeToken(std::string_view token) {
  if (token.starts_with("//")) token.remove_prefix(2);
  if (token.empty() || token.find("://") != std::string_view::npos) return "";
  return AuthorityHost(token);
}

std::vector<std::string> OptionValue(std::string_view token) {
  if (token.starts_with('-')) {
    if (const std::size_t eq = token.find('=', 1); eq != std::string_view::npos) {
      return {std::string(token), std::string(token.substr(eq + 1))};
    }
  }
  return {std::string(token)};
}

ProgramOfResult ProgramOf(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t.starts_with('-') || t.find('=') != std::string::npos) continue;
    std::string base = BaseName(t);
    if (In(kWrappers, base)) continue;
    return {std::move(base), std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end())};
  }
  return {};
}

Argvs ReadArgvs(std::string_view command) {
  Argvs out;
  const shellwords::Result r = shellwords::Parse(command, AnalyserOptions());
  if (r.status == shellwords::kStatusParseFailed) {
    out.status = "parse_failed";
    return out;
  }
  if (r.status == shellwords::kStatusCapped) out.status = "capped";
  for (const std::string& reason : r.opaque) {
    if (reason == shellwords::kReasonEvalDynamic || reason == shellwords::kReasonDashCDynamic ||
        reason == shellwords::kReasonParseFailed) {
      out.dynamic = true;
      out.nested = true;
    } else if (reason == shellwords::kReasonDynamicCommandWord) {
      out.dynamic = true;
    }
  }
  for (const hookwire::CommandWord& w : r.words) {
    std::vector<std::string> v;
    v.reserve(w.argv.size() + 1);
    v.push_back(LowerText(w.prog));
    for (const std::string& a : w.argv) {
      if (a == kDynArg) {
        out.dynamic = true;
        continue;
      }
      v.push_back(LowerText(a));
    }
    if (w.depth > 0) out.nested = true;
    out.vectors.push_back(std::move(v));
  }
  return out;
}

Argvs GrammarArgvs(std::string_view command) {
  Argvs out = ReadArgvs(command);
  if (out.dynamic && command.find('.') != std::string_view::npos) {
    if (std::optional<std::string> rewritten = RewriteLiteralPrefixes(command, out.nested, 0)) {
      Argvs more = ReadArgvs(*rewritten);
      out.vectors.insert(out.vectors.end(), std::make_move_iterator(more.vectors.begin()),
                         std::make_move_iterator(more.vectors.end()));
    }
  }
  return out;
}

void ReadCommandHosts(std::string_view command, const HostAdd& add, int depth) {
  for (const std::string& h : LiteralTokenHosts(LowerText(command))) add(h);
  const Argvs argvs = GrammarArgvs(command);
  for (const std::vector<std::string>& v : argvs.vectors) {
    for (const std::string& token : v) {
      for (const std::string& text : OptionValue(token)) {
        for (const std::string& h : LiteralTokenHosts(text)) add(h);
      }
    }
    const ProgramOfResult prog = ProgramOf(v);
    if (!In(kNetworkClients, prog.name)) continue;
    for (const std::string& token : prog.operands) {
      for (const std::string& text : OptionValue(token)) {
        if (std::string h = HostLikeToken(text); !h.empty()) add(h);
      }
    }
  }
  if (depth >= kMaxHostDepth) return;
  if (argvs.status == "parse_failed") {
    if (std::optional<std::string> before = StatementsBeforeError(command)) ReadCommandHosts(*before, add, depth + 1);
    return;
  }
  for (const std::string& body : ScriptBodies(command, argvs.nested, depth)) ReadCommandHosts(body, add, depth + 1);
}

std::vector<std::string> ReadHosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  const HostAdd add = [&](std::string_view raw) {
    std::string h = LowerText(textfmt::TrimSpace(raw));
    if (h.ends_with('.')) h.pop_back();
    if (h.empty() || !seen.insert(h).second) return;
    hosts.push_back(std::move(h));
  };
  HostTextsResult parts = HostTexts(text);
  for (const std::string& t : parts.texts) {
    for (const std::string& h : LiteralTokenHosts(LowerText(t))) add(h);
  }
  ReadCommandHosts(parts.rest, add, 0);
  return hosts;
}

std::vector<std::string> CommandHostSource::Hosts(std::string_view text, bool) const { return ReadHosts(text); }

}  // namespace tovra::packwire
