#include "internal/shipwriters/json_groups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/divergence/own_hook.h"
#include "internal/harnesslit/cells.h"
#include "internal/onboard/discovery.h"
#include "internal/onboard/hook_word.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/rootread/rootread.h"
#include "internal/shipwriters/registry.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::shipwriters {
namespace {

onboard::JNumber Int(int n) { return onboard::JNumber{std::to_string(n)}; }

}  // namespace

std::string ShipHookCommand(std::string_view program, std::string_view flags) {
  return divergence::HookCommandToken(program) + " " + std::string(flags);
}

JNode ShipEntry(const JsonMember& m, std::string_view program) {
  JObject e;
  e["type"] = "command";
  e["command"] = ShipHookCommand(program, m.flags);
  e["timeout"] = Int(m.timeout);
  return e;
}

JNode ShipGroup(const JsonMember& m, std::string_view program) {
  JObject g;
  g["matcher"] = std::string(m.matcher);
  g["hooks"] = JArray{ShipEntry(m, program)};
  return g;
}

bool GroupReachesTovraHook(const JNode& group) {
  return onboard::ClaudeHookInvokesTovraHook(JNode(JArray{group}));
}

bool NumberValue(const JNode& node, double* out) {
  const auto* n = std::get_if<JNumber>(&node.v);
  if (n == nullptr) return false;
  char* end = nullptr;
  *out = std::strtod(n->literal.c_str(), &end);
  return end != nullptr && *end == '\0';
}

bool SameJSON(const JNode& a, const JNode& b) {
  double x = 0;
  double y = 0;
  if (NumberValue(a, &x) && NumberValue(b, &y)) return x == y;
  if (a.v.index() != b.v.index()) return false;
  if (const JArray* la = a.Array()) {
    const JArray& lb = *b.Array();
    if (la->size() != lb.size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!SameJSON((*la)[i], lb[i])) return false;
    }
    return true;
  }
  if (const JObject* oa = a.Object()) {
    const JObject& ob = *b.Object();
    if (oa->size() != ob.size()) return false;
    for (auto ia = oa->begin(), ib = ob.begin(); ia != oa->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !SameJSON(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

bool MergeShipGroups(const JsonMember& m, JObject& doc, std::string_view program, bool upgrade) {
  JObject& hooks = onboard::ObjectMember(doc, "hooks");
  bool changed = false;
  const JNode ship = ShipGroup(m, program);
  for (std::string_view event : {"PreToolUse", "PostToolUse"}) {
    auto it = hooks.find(event);
    if (upgrade && it != hooks.end() && it->second.IsArray()) {
      for (JNode& g : *it->second.Array()) {
        if (GroupReachesTovraHook(g) && !SameJSON(g, ship)) {
          g = ship;
          changed = true;
        }
      }
    }
    if (it != hooks.end() && onboard::ClaudeHookInvokesTovraHook(it->second)) continue;
    if (it == hooks.end() || !it->second.IsArray()) {
      hooks[std::string(event)] = JArray{ship};
    } else {
      it->second.Array()->push_back(ship);
    }
    changed = true;
  }
  return changed;
}

bool SwallowsStatus(std::string_view line) {
  static const re2::RE2 tail(R"((?:;|\|\|)\s*(?:exit\s+0|true)\s*(?:#.*)?$)");
  return re2::RE2::PartialMatch(line, tail);
}

bool EntryReachesAsCommand(const JObject& entry) {
  if (onboard::TextOf(entry, "type") != "command") return false;
  std::string_view command = onboard::TextOf(entry, "command");
  return !command.empty() && onboard::CommandReachesTovraHook(command);
}

bool SomeEntry(const JNode& group, const std::function<bool(const JObject& entry)>& test) {
  const JObject* g = group.Object();
  if (g == nullptr) return false;
  auto it = g->find("hooks");
  if (it == g->end() || !it->second.IsArray()) return false;
  for (const JNode& e : *it->second.Array()) {
    if (const JObject* o = e.Object(); o != nullptr && test(*o)) return true;
  }
  return false;
}

bool CommandKeepsStatus(std::string_view command) {
  return command.find("--enforce") != std::string_view::npos && !SwallowsStatus(command);
}

onboard::LaneCoverage JsonGroupsCoverage(const JsonMember& m, std::string_view bytes, std::string_view os) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  std::vector<std::string> remarks = m.remarks;
  remarks.push_back(ShipWindowsDeliveryGap(os));
  c.hook_note = ShipCoverageNoteFor(m.key, os, 15, remarks);
  JObject doc;
  if (!Blank(bytes)) {
    auto parsed = onboard::ParseSettingsObject(bytes);
    if (!parsed) {
      c.hook_events_missing = {"PreToolUse", "PostToolUse"};
      c.unreadable = parsed.error().Text();
      return ShipLanes(m.key, c);
    }
    doc = std::move(*parsed);
  }
  const JObject* hooks = nullptr;
  if (auto it = doc.find("hooks"); it != doc.end()) hooks = it->second.Object();
  for (std::string_view event : {"PreToolUse", "PostToolUse"}) {
    bool own = false;
    if (hooks != nullptr) {
      auto it = hooks->find(event);
      if (it != hooks->end() && it->second.IsArray()) {
        for (const JNode& g : *it->second.Array()) {
          if (!GroupReachesTovraHook(g)) continue;
          own = true;
          if (event == "PreToolUse" && m.group_carries_verdict(g)) c.hook_verdict = true;
        }
      }
    }
    if (!own) {
      c.hook_events_missing.emplace_back(event);
    } else if (event == "PreToolUse") {
      c.hook = true;
    }
  }
  if (m.hooks_can_be_disabled && hooks != nullptr) {
    auto it = hooks->find("disabled");
    if (it != hooks->end() && it->second == JNode(true)) {
      c.hook_inert = {"PreToolUse", "PostToolUse"};
      c.hook_verdict = false;
      c.hook_note += "; hooks.disabled: true in the user file — every hook is switched off";
    }
  }
  return ShipLanes(m.key, c);
}

OnboardResult WriteJsonGroups(const JsonMember& m, std::string_view home, std::string_view os, bool dry_run,
                              bool upgrade) {
  OnboardResult r;
  r.harness = std::string(m.key);
  r.path = m.settings_path(home);
  if (!m.detect(home)) return r;
  if (!DetectedAndLit(r, m.key, os)) return r;
  std::string old;
  if (!ReadSettings(r, old, m.absent_is_empty)) return r;
  auto doc = DecodeSettingsObject(old);
  if (!doc) {
    r.failed = true;
    r.note = fmt::format("{} does not parse as JSON, left untouched: {}", r.path, doc.error().Text());
    r.lanes = JsonGroupsCoverage(m, old, os);
    return r;
  }
  r.changed = MergeShipGroups(m, *doc, paths::TovraHookBinary(), upgrade);
  r.note = m.onboard_note;
  std::string in_force = old;
  if (r.changed) {
    in_force = EncodeAndWrite(r, old, std::move(*doc), dry_run);
  }
  r.lanes = JsonGroupsCoverage(m, in_force, os);
  return r;
}

std::vector<std::string> BinarySearchDirs(std::string_view home, std::string_view path_value) {
  return onboard::BinarySearchDirs(home, path_value);
}

namespace {
bool RegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

bool FindProgram(std::string_view home, const std::vector<std::string_view>& names) {
  const char* path = std::getenv("PATH");
  for (std::string_view name : names) {
    for (const std::string& dir : BinarySearchDirs(home, path == nullptr ? "" : path)) {
      // The bare name is how this build's systems name a program; the
      // Windows suffixes follow.
      for (std::string_view ext : {"", ".exe", ".cmd", ".bat", ".ps1"}) {
        if (RegularFile(paths::Join({dir, std::string(name) + std::string(ext)}))) return true;
      }
    }
  }
  return false;
}

std::string ConfigDirFromEnv(std::string_view var, std::string_view home, std::string_view fallback) {
  if (std::string v = TrimmedEnv(var); !v.empty()) return v;
  return paths::Join({home, fallback});
}

std::string TrimmedEnv(std::string_view var) {
  const char* v = std::getenv(std::string(var).c_str());
  return v == nullptr ? std::string() : std::string(textfmt::TrimSpaceASCII(v));
}

bool Blank(std::string_view s) { return textfmt::TrimSpaceASCII(s).empty(); }

bool DetectedAndLit(OnboardResult& r, std::string_view key, std::string_view os) {
  r.detected = true;
  if (harnesslit::On(key, os)) return true;
  r.unlit = ShipUnlitNote(os);
  r.note = r.unlit;
  return false;
}

bool ReadSettings(OnboardResult& r, std::string& old, bool absent_is_empty) {
  auto bytes = rootread::Path(r.path, rootread::kDefaultReadLimit);
  if (bytes) {
    old = std::move(*bytes);
    return true;
  }
  if (absent_is_empty && IsNotExist(bytes.error())) return true;
  r.failed = true;
  r.note = "read error: " + bytes.error().Text();
  return false;
}

Result<JObject> DecodeSettingsObject(std::string_view bytes) {
  if (Blank(bytes)) return JObject{};
  auto value = onboard::ParseSettingsValue(bytes);
  if (!value) return Fail(value.error());
  if (value->IsNull()) return Fail("document is JSON null, not an object");
  if (!value->IsObject()) return Fail(onboard::ParseSettingsObject(bytes).error());
  return std::move(*value->Object());
}

std::string WriteChanged(OnboardResult& r, const std::string& old, std::string next, bool dry_run) {
  if (!r.changed) return next;
  if (dry_run) return old;
  if (auto st = onboard::BackupAndWrite(r.path, old, next); !st) {
    r.failed = true;
    r.changed = false;
    r.note = "write error: " + st.error().Text();
    return old;
  }
  return next;
}

std::string EncodeAndWrite(OnboardResult& r, const std::string& old, JObject doc, bool dry_run) {
  auto rendered = onboard::EncodeSettings(JNode(std::move(doc)));
  if (!rendered) {
    r.failed = true;
    r.changed = false;
    r.note = "encode error: " + rendered.error().Text();
    return old;
  }
  return WriteChanged(r, old, std::move(*rendered), dry_run);
}

}  // namespace tovra::shipwriters
