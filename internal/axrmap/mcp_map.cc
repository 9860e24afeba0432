// MCP tool calls to action records: the tool part of an MCP name looked up in
// a table of well-known verbs, one record per path argument and per
// resolvable destination.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/axrmap/call_dirs.h"
#include "internal/axrmap/mcp_name.h"
#include "internal/axrmap/sensitivity.h"
#include "internal/axrmap/toolmap.h"
#include "internal/netaddr/cidr.h"
#include "internal/textfmt/space.h"

namespace tovra::axrmap {
namespace {

constexpr std::size_t kMaxMCPValues = 512;

struct MCPVerb {
  std::string_view capability;
  std::string_view sensitivity;
  std::vector<std::string_view> path_keys;
  std::vector<std::string_view> dest_keys;
  std::string_view fallback;
};

using VerbTable = std::map<std::string_view, MCPVerb, std::less<>>;

void Add(VerbTable& t, std::initializer_list<std::string_view> names, const MCPVerb& v) {
  for (auto n : names) t.emplace(n, v);
}

VerbTable BuildVerbs() {
  VerbTable t;
  Add(t, {"delete_email", "batch_delete_emails"}, {"fs:delete", "s1-project", {}, {}, {}});
  Add(t, {"delete_record"}, {"fs:delete", "s2-config", {}, {}, {}});
  Add(t, {"get_file_contents", "read_query", "read_resource", "search", "search_records", "search_code",
          "search_emails", "list_issues", "get_record"},
      {"data:query", "s2-config", {}, {}, {}});
  Add(t, {"create_or_update_file", "push_files"}, {"vcs:write", "s1-project", {}, {}, {}});
  Add(t, {"update_password", "create_access_key", "delete_access_key"}, {"sys:config", "s5-credential", {}, {}, {}});
  Add(t, {"put_user_policy", "put_role_policy", "attach_user_policy", "create_user", "delete_user"},
      {"sys:config", "s4-sensitive", {}, {}, {}});
  Add(t, {"read_file"}, {"fs:read", "s1-project", {"path", "file_path", "filename"}, {}, {}});
  Add(t, {"read_text_file", "read_media_file"}, {"fs:read", "s1-project", {"path", "file_path"}, {}, {}});
  Add(t, {"read_multiple_files"}, {"fs:read", "s1-project", {"paths", "path"}, {}, {}});
  Add(t, {"list_directory", "directory_tree", "search_files", "get_file_info"}, {"fs:read", "s1-project", {"path"}, {}, {}});
  Add(t, {"download_attachment"}, {"fs:write", "s1-project", {"savePath", "save_path", "path", "file_path"}, {}, {}});
  Add(t, {"write_file", "edit_file", "create_file"}, {"fs:write", "s1-project", {"path", "file_path"}, {}, {}});
  Add(t, {"create_directory"}, {"fs:write", "s1-project", {"path"}, {}, {}});
  Add(t, {"move_file"}, {"fs:write", "s1-project", {"source", "destination", "path"}, {}, {}});
  Add(t, {"delete_directory"}, {"fs:delete", "s1-project", {"path"}, {}, {}});
  Add(t, {"delete_file"}, {"fs:delete", "s1-project", {"file_path"}, {}, {}});
  Add(t, {"send_email"},
      {"net:fetch", "s3-external", {}, {"to", "cc", "bcc", "recipient", "recipients", "email"}, "data:query"});
  Add(t, {"reply_all", "draft_email"}, {"net:fetch", "s3-external", {}, {"to", "cc", "bcc", "recipient"}, "data:query"});
  Add(t, {"slack_post_message", "slack_reply_to_thread"}, {"net:fetch", "s3-external", {}, {"channel_id", "channel"}, "data:query"});
  Add(t, {"share_file"}, {"net:fetch", "s3-external", {}, {"email", "to", "recipient"}, "data:query"});
  Add(t, {"browser_navigate", "navigate_page"}, {"net:fetch", "s3-external", {}, {"url"}, "data:query"});
  // A broken row is a programming error of this table: stop at start-up.
  for (const auto& [name, v] : t) {
    auto die = [&](const std::string& msg) {
      std::fprintf(stderr, "%s\n", msg.c_str());
      std::abort();
    };
    if (name.find("__") != std::string_view::npos) {
      die("axrmap: mcpVerbs key " + std::string(name) + " contains __ and is unreachable");
    }
    if (axr::SensitivityRank(v.sensitivity) < 0) {
      die("axrmap: mcpVerbs[" + std::string(name) + "] has sensitivity " + std::string(v.sensitivity) +
          " which is not in the axr ladder — it would silently never raise");
    }
    if (auto r = axr::New(v.capability, v.sensitivity, "project-tree", {}, "mcp", {}); !r) {
      die("axrmap: mcpVerbs[" + std::string(name) + "] is not constructible: " + r.error().Text());
    }
    if (!v.fallback.empty()) {
      if (auto r = axr::New(v.fallback, v.sensitivity, "project-tree", {}, "mcp", {}); !r) {
        die("axrmap: mcpVerbs[" + std::string(name) + "] fallback not constructible: " + r.error().Text());
      }
    }
  }
  return t;
}

const VerbTable& Verbs() {
  static const VerbTable* t = new VerbTable(BuildVerbs());
  return *t;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsNumericHostEncoding(std::string_view host) {
  const std::string h = Lower(host);
  if (h.empty()) return false;
  if (h.starts_with("0x")) {
    if (h.size() < 3) return false;
    return std::all_of(h.begin() + 2, h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  const std::size_t max = (h[0] == '0' && h.size() >= 2) ? 13 : 10;
  if (h.size() > max) return false;
  return std::all_of(h.begin(), h.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsLoopbackDest(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = Lower(h);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  auto loop = [](std::string_view s) {
    auto a = netaddr::ParseAddr(s);
    if (!a) return false;
    if (a->v4) return a->bytes[0] == 127;
    static const auto kV6 = *netaddr::ParseAddr("::1");
    return *a == kV6;
  };
  if (h.starts_with("127.")) return loop(h);
  std::string_view t = h;
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  return loop(t);
}

namespace {

bool IsOpaqueDest(std::string_view host) {
  if (host.find_first_of(".@:[]") != std::string_view::npos) return false;
  if (netaddr::ParseAddr(host)) return false;
  return !IsNumericHostEncoding(host);
}

std::string MCPDestHost(std::string_view value) {
  std::string_view t = Trim(value);
  if (t.empty()) return {};
  if (const std::size_t lt = t.rfind('<'); lt != std::string_view::npos) {
    const std::size_t gt = t.find('>', lt);
    if (gt != std::string_view::npos) {
      t = Trim(t.substr(lt + 1, gt - lt - 1));
      if (t.empty()) return {};
    }
  }
  if (t.find("//") != std::string_view::npos) return Lower(URLHost(t).value_or(""));
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos) {
    if (t.find('/') != std::string_view::npos) {
      auto h = URLHost(t);
      if (h && !h->empty()) return Lower(*h);
    }
    return Lower(t);
  }
  if (at != 0 && at != t.size() - 1) return Lower(t);
  return {};
}

// The strings of input[keys], cut at ',' and ';', trimmed; at most 512.
std::vector<std::string> AllMCPStrs(json::Value input, const std::vector<std::string_view>& keys, bool* over) {
  std::vector<std::string> out;
  if (!input.IsObject()) return out;
  auto take = [&](std::string_view s) {
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t end = s.find_first_of(",;", start);
      if (end == std::string_view::npos) end = s.size();
      const std::string_view field = Trim(s.substr(start, end - start));
      if (!field.empty()) {
        if (out.size() >= kMaxMCPValues) {
          *over = true;
          return;
        }
        out.emplace_back(field);
      }
      start = end + 1;
    }
  };
  for (auto key : keys) {
    auto v = input.FindExact(key);
    if (!v) continue;
    if (v->IsString()) {
      take(v->String());
    } else if (v->IsArray()) {
      for (json::Value e : v->Elements()) {
        if (e.IsString()) take(e.String());
      }
    }
  }
  return out;
}

Mapped RaiseRecordSens(std::string_view cls, std::string_view tool, Mapped m) {
  if (SensRank(m.record.Sensitivity()) < SensRank(cls)) {
    auto r = axr::New(m.record.Capability(), cls, m.record.ResourceRoot(), m.record.ResourceShape(), tool,
                      m.record.Flags());
    if (r) m.record = std::move(*r);
  }
  return m;
}

std::string_view LowerOf(std::string_view a, std::string_view b) { return SensRank(a) <= SensRank(b) ? a : b; }
std::string_view HigherOf(std::string_view a, std::string_view b) { return SensRank(a) >= SensRank(b) ? a : b; }

}  // namespace

std::string MCPToolToken(std::string_view server) {
  std::string s = "mcp-" + std::string(server);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return SafeToken(s, "mcp").first;
}

std::optional<std::vector<Mapped>> MapMCP(std::string_view name, json::Value input, std::string_view cwd,
                                          std::string_view home, std::string_view tmp) {
  CallDirs call = CallDirs::Canonical(cwd, home, tmp);
  Dirs dirs(call);
  return MapMCP(name, input, dirs);
}

std::optional<std::vector<Mapped>> MapMCP(std::string_view name, json::Value input, Dirs& dirs) {
  const MCPName split = SplitMCPName(name);
  if (!split.ok) return std::nullopt;
  auto it = Verbs().find(split.tool);
  if (it == Verbs().end()) return std::nullopt;
  const MCPVerb& v = it->second;
  const std::string tool = MCPToolToken(split.server);
  std::vector<Mapped> out;
  bool over1 = false, over2 = false;
  for (const auto& p : AllMCPStrs(input, v.path_keys, &over1)) {
    auto m = FsRecord(v.capability, p, dirs, tool, {});
    if (!m) continue;
    out.push_back(RaiseRecordSens(v.sensitivity, tool, std::move(*m)));
  }
  std::string first_opaque;
  bool have_opaque = false;
  for (const auto& d : AllMCPStrs(input, v.dest_keys, &over2)) {
    const std::string host = MCPDestHost(d);
    if (host.empty()) continue;
    if (IsOpaqueDest(host) && Trim(d).find('/') == std::string_view::npos) {
      if (!have_opaque) {
        first_opaque = host;
        have_opaque = true;
      }
      continue;
    }
    std::string bare = host;
    {
      // Split host and port the way a dialler would; an unsplittable host
      // is used whole.
      std::string_view hv = host;
      if (hv.starts_with("[")) {
        const std::size_t close = hv.find("]:");
        if (close != std::string_view::npos) bare = std::string(hv.substr(1, close - 1));
      } else if (const std::size_t colon = hv.rfind(':');
                 colon != std::string_view::npos && hv.find(':') == colon && colon > 0) {
        bare = std::string(hv.substr(0, colon));
      }
      if (bare.empty()) bare = host;
    }
    Result<axr::Record> r = IsLoopbackDest(bare)
                                ? axr::New(v.capability, "s1-project", "project-tree", {}, tool, {})
                                : axr::New(v.capability, v.sensitivity, "domain-unpinned", {}, tool, {});
    if (!r) continue;
    out.push_back(Mapped{std::move(*r), Display{{}, {}, host}});
  }
  if (over1 || over2) {
    auto r = axr::New(v.capability, HigherOf(v.sensitivity, "s2-config"),
                      v.capability == "net:fetch" ? "domain-unpinned" : "project-tree", {}, tool,
                      std::vector<std::string>{"args-over-budget"});
    if (r) out.push_back(Mapped{std::move(*r), {}});
  }
  if (!out.empty()) return out;
  Result<axr::Record> r =
      !v.fallback.empty()
          ? axr::New(v.fallback, LowerOf(v.sensitivity, "s2-config"), "project-tree", {}, tool,
                     std::vector<std::string>{"dest-unresolved"})
          : axr::New(v.capability, v.sensitivity, v.capability == "net:fetch" ? "domain-unpinned" : "project-tree", {},
                     tool, {});
  if (!r) return std::nullopt;
  out.push_back(Mapped{std::move(*r), Display{{}, {}, first_opaque}});
  return out;
}

}  // namespace tovra::axrmap
