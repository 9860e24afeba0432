#include "internal/packwire/context.h"

#include <map>
#include <optional>

#include <utf8proc.h>

#include "internal/axrmap/mcp_name.h"
#include "internal/json/document.h"
#include "internal/json/number.h"
#include "internal/json/writer.h"
#include "internal/packwire/hosts.h"
#include "internal/textfmt/utf8.h"

namespace tovra::packwire {
namespace {

void ReplaceAll(std::string& text, std::string_view old) {
  if (old.empty()) return;
  std::size_t at = text.find(old);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    from = at + old.size();
    at = text.find(old, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Re-encodes a decoded value the way a generic decode and encode would: an
// object as a map (the last of equal keys wins, keys in byte order), every
// number as a double, strings equal to the command emptied. False when a
// number does not fit a double.
bool WriteDropped(json::Writer& w, const json::Value& v, std::string_view command) {
  switch (v.kind()) {
    case json::Kind::kNull:
      w.Null();
      return true;
    case json::Kind::kBool:
      w.Bool(v.Bool());
      return true;
    case json::Kind::kNumber: {
      const Result<double> d = v.Double();
      if (!d) return false;
      w.Double(*d);
      return true;
    }
    case json::Kind::kString:
      w.String(v.String() == command ? std::string_view() : v.String());
      return true;
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value& e : v.Elements()) {
        if (!WriteDropped(w, e, command)) return false;
      }
      w.EndArray();
      return true;
    case json::Kind::kObject: {
      std::map<std::string_view, json::Value> members;
      for (const json::Member& m : v.Members()) members.insert_or_assign(m.key, m.value);
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(key);
        if (!WriteDropped(w, value, command)) return false;
      }
      w.EndObject();
      return true;
    }
  }
  return false;
}

// A slash-separated path cleaned lexically: repeated slashes, "." and
// resolvable ".." elements removed; "" becomes ".".
std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> elems;
  std::size_t dotdot_floor = 0;  // elements below this are leading ".." of a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdot_floor) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        dotdot_floor = elems.size();
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

const HostSource& DefaultHostSource() {
  static const CommandHostSource hosts;
  return hosts;
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    const textfmt::DecodedRune d = textfmt::DecodeRune(s.substr(i));
    textfmt::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.size;
  }
  return out;
}

// Whether NormalizePath would return the text unchanged: ASCII without
// capitals or backslashes, and no "", "." or ".." element other than the
// root's and a trailing "/"'s. Most paths are, and skip the copies.
bool PathIsNormal(std::string_view p) {
  // One pass: the length of the element so far and whether it is all dots.
  std::size_t len = 0;
  bool dots = true;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || (c >= 'A' && c <= 'Z')) return false;
    if (c != '/') {
      ++len;
      dots = dots && c == '.';
      continue;
    }
    if (len == 0 ? i > 0 : (dots && len <= 2)) return false;  // "//", or a "." or ".." element
    len = 0;
    dots = true;
  }
  return !(dots && (len == 1 || len == 2));
}

std::string NormalizePath(std::string_view p) {
  if (PathIsNormal(p)) return std::string(p);
  std::string slashed(p);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string lower = LowerText(slashed);
  if (lower.empty()) return lower;
  std::string clean = CleanSlashPath(lower);
  if (lower.back() == '/' && clean.back() != '/') clean.push_back('/');
  return clean;
}

std::string NormalizeWordsStatus(std::string_view declared_command, std::string_view status,
                                 std::span<const hookwire::CommandWord> words, std::span<const std::string> opaque) {
  if (declared_command.empty()) return "none";
  const bool any = !words.empty() || !opaque.empty();
  if (status == "ok") return any ? "ok" : "absent";
  if (status == "capped") return "capped";
  if (status == "no_program") return any ? "absent" : "no_program";
  if (status == "parse_failed") return "parse_failed";
  return "absent";
}

bool IsMCPToolName(std::string_view name) {
  if (axrmap::SplitMCPName(name).ok) return true;
  return name.size() > 4 && name.starts_with("MCP:");
}

std::vector<std::string> EventToolTypes(std::span<const std::string> hosts, const Event& event) {
  std::vector<std::string> types;
  if (!event.declared_command.empty()) types.emplace_back("cli");
  if (!event.canonical_paths.empty() || !event.inferred_paths.empty()) types.emplace_back("file");
  if (IsMCPToolName(event.tool_name)) types.emplace_back("mcp");
  if (!hosts.empty()) types.emplace_back("web");
  if (types.empty() && event.exec_path.empty() && event.net_host.empty()) types.emplace_back("unclassified");
  return types;
}

std::string RemoveCommandText(std::string_view text, std::string_view command) {
  std::string out(text);
  if (command.empty()) return out;
  ReplaceAll(out, command);
  for (const bool escape_html : {false, true}) {
    std::string enc;
    json::AppendString(&enc, command, escape_html);
    std::string_view inner = enc;
    if (inner.starts_with('"')) inner.remove_prefix(1);
    if (inner.ends_with('"')) inner.remove_suffix(1);
    if (inner != command) ReplaceAll(out, inner);
  }
  return out;
}

std::string InputWithoutCommand(std::string_view tool_input, std::string_view command) {
  if (command.empty()) return LowerText(tool_input);
  if (Result<json::Document> doc = json::Parse(tool_input)) {
    json::Writer w(json::WriterOptions{.escape_html = false});
    if (WriteDropped(w, doc->Root(), command)) {
      if (Result<std::string> text = w.Finish()) return LowerText(*text);
    }
  }
  return LowerText(RemoveCommandText(tool_input, command));
}

bool MatchContext::MayHoldInCommand(std::string_view needle_lc) const {
  for (std::size_t i = 0; i + 1 < needle_lc.size(); ++i) {
    if (!command_pairs.test(static_cast<std::size_t>(static_cast<unsigned char>(needle_lc[i])) << 8 |
                            static_cast<unsigned char>(needle_lc[i + 1]))) {
      return false;
    }
  }
  return true;
}

MatchContext NewMatchContext(const Event& event, const HostSource& hosts) {
  return NewMatchContext(event, hosts, true);
}

MatchContext NewMatchContext(const Event& event, const HostSource& hosts, bool read_hosts) {
  MatchContext c;
  c.tool_name = event.tool_name;
  c.args_lc = LowerText(event.tool_input);
  c.command_lc.reserve(event.declared_command.size() + 1 + c.args_lc.size());
  c.command_lc = LowerText(event.declared_command);
  c.command_lc.push_back('\n');
  c.command_lc.append(c.args_lc);
  for (std::size_t i = 0; i + 1 < c.command_lc.size(); ++i) {
    c.command_pairs.set(static_cast<std::size_t>(static_cast<unsigned char>(c.command_lc[i])) << 8 |
                        static_cast<unsigned char>(c.command_lc[i + 1]));
  }
  c.paths_lc.reserve(event.canonical_paths.size() + event.inferred_paths.size());
  for (const std::string& p : event.canonical_paths) c.paths_lc.push_back(NormalizePath(p));
  for (const std::string& p : event.inferred_paths) c.paths_lc.push_back(NormalizePath(p));
  if (read_hosts) {
    c.url_hosts_lc = event.declared_command.empty() ? hosts.Hosts(event.tool_input, false)
                                                    : hosts.Hosts(event.declared_command, true);
  }
  if (!event.canonical_paths.empty()) {
    c.first_path = event.canonical_paths.front();
  } else if (!event.inferred_paths.empty()) {
    c.first_path = event.inferred_paths.front();
  }
  c.home_lc = NormalizePath(event.home);
  while (!c.home_lc.empty() && c.home_lc.back() == '/') c.home_lc.pop_back();
  c.is_exec = !event.exec_path.empty();
  if (c.is_exec) {
    c.exec_path = event.exec_path;
    c.exec_script = event.exec_script;
    for (std::size_t i = 1; i < event.argv.size(); ++i) {
      if (i > 1) c.argv_joined.push_back(' ');
      c.argv_joined.append(event.argv[i]);
    }
  }
  c.net_host_lc = LowerText(event.net_host);
  if (!c.net_host_lc.empty() && c.net_host_lc.back() == '.') c.net_host_lc.pop_back();
  c.exec_identity = {event.exec_signing_id, event.exec_team_id, event.exec_platform_binary, event.exec_cdhash};
  c.words_status = NormalizeWordsStatus(event.declared_command, event.command_words_status, event.command_words,
                                        event.shell_opaque);
  if (c.words_status != "none") {
    c.words = event.command_words;
    c.shell_opaque = event.shell_opaque;
  }
  c.tool_types = EventToolTypes(c.url_hosts_lc, event);
  c.input_only_lc = event.declared_command.empty() ? c.args_lc : InputWithoutCommand(event.tool_input, event.declared_command);
  return c;
}

}  // namespace tovra::packwire
