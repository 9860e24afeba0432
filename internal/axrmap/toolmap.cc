#include "internal/axrmap/toolmap.h"

#include <cstdlib>
#include <utility>

#include "internal/axrmap/call_dirs.h"
#include "internal/axrmap/canon.h"
#include "internal/axrmap/sensitivity.h"
#include "internal/json/writer.h"

namespace tovra::axrmap {
namespace {

struct ToolToken {
  std::string_view name;
  std::string_view token;
};
constexpr ToolToken kReadTools[] = {{"Read", "read"}, {"Grep", "grep"}, {"Glob", "glob"}};
constexpr ToolToken kWriteTools[] = {
    {"Write", "write"}, {"Edit", "edit"}, {"MultiEdit", "multiedit"}, {"NotebookEdit", "notebookedit"}};
constexpr std::string_view kAgentInternalTools[] = {"Task", "TodoWrite", "ExitPlanMode", "AskUserQuestion"};

std::string_view Lookup(std::span<const ToolToken> table, std::string_view name) {
  for (const auto& t : table) {
    if (t.name == name) return t.token;
  }
  return {};
}

Result<Mapped> Template(std::string_view cap, std::string_view sens, std::string_view root,
                        std::vector<std::string> shapes, std::string_view tool, std::vector<std::string> flags) {
  auto r = axr::New(cap, sens, root, shapes, tool, flags);
  if (!r) return std::unexpected(r.error());
  return Mapped{std::move(*r), {}};
}

std::optional<std::string> FirstStr(json::Value input, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = GetStr(input, k)) return v;
  }
  return std::nullopt;
}

// nullopt: not a known tool.
std::optional<Result<std::vector<Mapped>>> MapKnownTool(std::string_view name, json::Value input, Dirs& dirs) {
  using Out = Result<std::vector<Mapped>>;
  auto one = [](Result<Mapped> m) -> Out {
    if (!m) return std::unexpected(m.error());
    return std::vector<Mapped>{std::move(*m)};
  };
  if (auto tok = Lookup(kReadTools, name); !tok.empty()) {
    const auto given = FirstStr(input, {"file_path", "path"});
    const std::string path = given ? *given : dirs.Cwd();
    return one(FsRecord("fs:read", path, dirs, tok, {}));
  }
  if (auto tok = Lookup(kWriteTools, name); !tok.empty()) {
    const auto given = FirstStr(input, {"file_path", "notebook_path"});
    const std::string path = given ? *given : dirs.Cwd();
    return one(FsRecord("fs:write", path, dirs, tok, {}));
  }
  if (name == "Bash") return MapBash(GetStr(input, "command").value_or(""), dirs, 0, {});
  if (name == "WebFetch") {
    auto m = Template("net:fetch", "s3-external", "domain-unpinned", {"url"}, "webfetch", {});
    if (m) {
      if (auto url = GetStr(input, "url")) m->display.url_host = URLHost(*url).value_or("");
    }
    return one(std::move(m));
  }
  if (name == "WebSearch") return one(Template("net:fetch", "s3-external", "domain-unpinned", {"search"}, "websearch", {}));
  if (auto mcp = MapMCP(name, input, dirs)) return Out(std::move(*mcp));
  for (auto t : kAgentInternalTools) {
    if (t == name) {
      return one(Template("other", "s0-public", "project-tree", {}, SafeToken(name, "unknown").first, {"agent-internal"}));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetStr(json::Value input, std::string_view key) {
  if (!input.IsObject()) return std::nullopt;
  auto v = input.FindExact(key);
  if (!v || v->IsNull()) return std::nullopt;
  if (v->IsBool()) return v->Bool() ? std::optional<std::string>("true") : std::nullopt;
  if (v->IsString()) {
    if (v->String().empty()) return std::nullopt;
    return std::string(v->String());
  }
  if (v->IsNumber()) return std::string(v->NumberText());
  auto text = json::Encode(*v);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::pair<std::string, bool> SafeToken(std::string_view text, std::string_view fallback) {
  std::string out;
  if (axr::NormalizeToken(text, &out)) return {std::move(out), false};
  return {std::string(fallback), true};
}

Result<std::string> URLHost(std::string_view text) {
  std::string s(text);
  if (s.find("//") == std::string::npos) s = "//" + s;
  std::string_view rest = s;
  // A scheme is letters, digits, '+', '-', '.' before ':' starting with a letter.
  std::size_t auth = std::string_view::npos;
  if (rest.starts_with("//")) {
    auth = 2;
  } else {
    const std::size_t colon = rest.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 &&
                  ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    for (std::size_t i = 0; scheme && i < colon; ++i) {
      const char c = rest[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return std::string();
    if (rest.substr(colon + 1).starts_with("//")) auth = colon + 3;
  }
  if (auth == std::string_view::npos) return std::string();
  std::string_view a = rest.substr(auth);
  a = a.substr(0, a.find_first_of("/?#"));
  if (const std::size_t at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  for (unsigned char c : a) {
    if (c < 0x21 || c == 0x7f) return std::unexpected(Error("parse: invalid character in host name"));
  }
  std::string_view host = a;
  std::string_view port;
  if (a.starts_with("[")) {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("parse: missing ']' in host"));
    host = a.substr(1, close - 1);
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(Error("parse: invalid port after host"));
      port = after.substr(1);
    }
  } else if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(Error("parse: invalid port"));
  }
  return std::string(host);
}

Result<Mapped> FsRecord(std::string_view capability, std::string_view path, Dirs& dirs, std::string_view tool,
                        const std::vector<std::string>& flags) {
  std::string canonical = CanonPath(path, dirs.Cwd(), dirs.Home());
  const std::string& cwd = dirs.Cwd();
  // A path in the project tree never needs the temporary folder.
  const std::string root = !cwd.empty() && Under(canonical, cwd)
                               ? std::string("project-tree")
                               : ClassifyRoot(canonical, cwd, dirs.Home(), dirs.Tmp());
  Floor floor = SensitivityFloor(canonical, dirs.Home());
  const std::string sens = RaiseSens(RootSensitivity(root), floor.sensitivity);
  auto r = axr::New(capability, sens, root, floor.shapes, tool, flags);
  if (!r) return std::unexpected(r.error());
  return Mapped{std::move(*r), Display{std::move(canonical), {}, {}}};
}

Result<Mapped> FsRecord(std::string_view capability, std::string_view path, std::string_view cwd,
                        std::string_view home, std::string_view tmp, std::string_view tool,
                        const std::vector<std::string>& flags) {
  CallDirs call = CallDirs::Canonical(cwd, home, tmp);
  Dirs dirs(call);
  return FsRecord(capability, path, dirs, tool, flags);
}

Mapped UnmappedRecord(std::string_view name) {
  auto m = Template("other", "s1-project", "project-tree", {}, SafeToken(name, "unknown").first, {"unmapped"});
  if (m) return std::move(*m);
  return std::move(*Template("other", "s1-project", "project-tree", {}, "unknown", {"unmapped"}));
}

std::vector<Mapped> MapToolUse(std::string_view name, json::Value input, std::string_view cwd, std::string_view home,
                               std::string_view tmp) {
  CallDirs call = CallDirs::FromCall(cwd, home, tmp);
  Dirs dirs(call);
  if (auto known = MapKnownTool(name, input, dirs); known && *known && !(*known)->empty()) {
    return std::move(**known);
  }
  return {UnmappedRecord(name)};
}

std::vector<Mapped> MapToolUseJSON(std::string_view name, std::string_view input_json, std::string_view cwd,
                                   std::string_view home, std::string_view tmp) {
  if (input_json.empty()) return MapToolUse(name, json::Value(), cwd, home, tmp);
  auto doc = json::Parse(input_json);
  if (!doc) return MapToolUse(name, json::Value(), cwd, home, tmp);
  return MapToolUse(name, doc->Root(), cwd, home, tmp);
}

}  // namespace tovra::axrmap
