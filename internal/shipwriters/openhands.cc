// OpenHands: the user hooks file <OH_PERSISTENCE_DIR or ~/.openhands>/hooks.json,
// kept as a document of nothing but the hook program's own groups. A
// workspace's own .openhands/hooks.json is then the only file read, so it
// shadows the user file.
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/recognize.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/rootread/rootread.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kKey = "openhands";
constexpr std::string_view kFlags = "--platform openhands --shape exit2 --enforce";
constexpr std::string_view kEvents[] = {"PreToolUse", "PostToolUse"};

JNode Group(std::string_view program) {
  JObject entry;
  entry["type"] = "command";
  entry["command"] = ShipHookCommand(program, kFlags);
  entry["timeout"] = JNumber{"15"};
  JObject g;
  g["hooks"] = JArray{JNode(std::move(entry))};
  g["matcher"] = "*";
  return g;
}

bool MatchesAll(const JObject& g) {
  auto it = g.find("matcher");
  if (it == g.end() || !it->second.IsString()) return false;
  return *it->second.Str() == "*" || *it->second.Str() == ".*";
}

bool EntryCarriesVerdict(const JObject& e) {
  if (onboard::TextOf(e, "type") != "command") return false;
  std::string_view command = onboard::TextOf(e, "command");
  if (!onboard::CommandReachesTovraHook(command) || !CommandKeepsStatus(command)) return false;
  if (auto it = e.find("async"); it != e.end() && it->second == JNode(true)) return false;
  if (auto it = e.find("timeout"); it != e.end()) {
    double t = 0;
    if (!NumberValue(it->second, &t) || t < 2) return false;
  }
  return true;
}

bool GroupCarriesVerdict(const JNode& group) {
  const JObject* g = group.Object();
  return g != nullptr && MatchesAll(*g) && SomeEntry(group, &EntryCarriesVerdict);
}

// The writer's note on the workspace file that shadows the user file, or empty.
std::string ProjectShadow(const std::string& project) {
  if (project.empty()) return {};
  auto bytes = rootread::Path(project, rootread::kDefaultReadLimit);
  if (!bytes) return {};
  std::string t = fmt::format("project hooks.json {} shadows the user file", project);
  auto doc = DecodeSettingsObject(*bytes);
  if (!doc) return t + " (it does not parse as JSON)";
  const JObject* hooks = doc->contains("hooks") ? doc->at("hooks").Object() : nullptr;
  if (hooks == nullptr || !hooks->contains("PreToolUse") ||
      !onboard::ClaudeHookInvokesTovraHook(hooks->find("PreToolUse")->second)) {
    return t;
  }
  return {};
}

}  // namespace

std::string OpenhandsConfigPath(std::string_view home) {
  return paths::Join({ConfigDirFromEnv("OH_PERSISTENCE_DIR", home, ".openhands"), "hooks.json"});
}

std::string OpenhandsProjectPath(std::string_view home) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  std::string cwd(buf);
  if (Blank(cwd)) return {};
  std::string project = paths::Join({cwd, ".openhands", "hooks.json"});
  if (paths::Clean(project) == paths::Clean(OpenhandsConfigPath(home))) return {};
  return project;
}

JObject OpenhandsShipDoc(std::string_view program) {
  JObject hooks;
  for (std::string_view e : kEvents) hooks[std::string(e)] = JArray{Group(program)};
  JObject doc;
  doc["hooks"] = std::move(hooks);
  return doc;
}

Status OpenhandsDocIsOurs(const JObject& doc) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : doc) {
    if (k != "hooks") extra.push_back(k);
  }
  if (!extra.empty()) return Fail(fmt::format("carries keys outside the Tovra hooks wrapper: {}", fmt::join(extra, ", ")));
  auto it = doc.find("hooks");
  if (it == doc.end()) return {};
  const JObject* hooks = it->second.Object();
  if (hooks == nullptr) return Fail("`hooks` is not an object");
  for (const auto& [event, list] : *hooks) {
    if (!list.IsArray()) return Fail(fmt::format("hooks.{} is not a list of groups", event));
    const JArray& groups = *list.Array();
    for (size_t i = 0; i < groups.size(); ++i) {
      const JObject* g = groups[i].Object();
      if (g == nullptr) return Fail(fmt::format("hooks.{}[{}] is not a group object", event, i));
      for (const auto& [k, v] : *g) {
        if (k != "matcher" && k != "hooks") {
          return Fail(fmt::format("hooks.{}[{}] carries a key the writer does not own: {}", event, i, k));
        }
      }
      auto h = g->find("hooks");
      if (h == g->end() || !h->second.IsArray() || h->second.Array()->empty()) {
        return Fail(fmt::format("hooks.{}[{}] has no hook list", event, i));
      }
      for (const JNode& e : *h->second.Array()) {
        const JObject* eo = e.Object();
        if (eo == nullptr || !onboard::CommandReachesTovraHook(onboard::TextOf(*eo, "command"))) {
          return Fail(fmt::format("hooks.{}[{}] runs a command that is not tovra-hook", event, i));
        }
      }
    }
  }
  return {};
}

Result<bool> MergeOpenhandsHooks(JObject& doc, std::string_view program, bool upgrade) {
  const JObject* k = doc.contains("hooks") ? doc.at("hooks").Object() : nullptr;
  if (!upgrade && k != nullptr) {
    bool all = std::all_of(std::begin(kEvents), std::end(kEvents), [&](std::string_view e) {
      auto it = k->find(e);
      return it != k->end() && onboard::ClaudeHookInvokesTovraHook(it->second);
    });
    if (all) return false;
  }
  if (auto st = OpenhandsDocIsOurs(doc); !st) {
    return Fail("openhands hooks.json is not Tovra's to edit (config.merge=false): " + st.error().Text());
  }
  const JObject ship = OpenhandsShipDoc(program);
  if (upgrade) {
    if (SameJSON(JNode(doc), JNode(ship))) return false;
    doc = ship;
    return true;
  }
  JObject& hooks = onboard::ObjectMember(doc, "hooks");
  bool changed = false;
  for (std::string_view e : kEvents) {
    auto it = hooks.find(e);
    if (it != hooks.end() && onboard::ClaudeHookInvokesTovraHook(it->second)) continue;
    if (it == hooks.end() || !it->second.IsArray()) {
      hooks[std::string(e)] = JArray{Group(program)};
    } else {
      it->second.Array()->push_back(Group(program));
    }
    changed = true;
  }
  return changed;
}

onboard::LaneCoverage OpenhandsCoverage(std::string_view bytes, std::string_view os, const std::string& project) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(
      kKey, os, 15,
      {"a repository's own .openhands/hooks.json shadows the user file (the first file found is the only one read)",
       "OH_PERSISTENCE_DIR pointed at a directory with no Tovra entry bypasses the user file",
       "an SDK host that never calls HookConfig.load() runs no file-based hook",
       "a deny reaches the model as `Action rejected: <Tovra's reason>`", ShipWindowsDeliveryGap(os)});
  if (std::string shadow = ProjectShadow(project); !shadow.empty()) {
    c.hook_events_missing.assign(std::begin(kEvents), std::end(kEvents));
    c.hook_note += "; " + shadow;
    return ShipLanes(kKey, c);
  }
  auto doc = DecodeSettingsObject(bytes);
  if (!doc) {
    c.hook_events_missing.assign(std::begin(kEvents), std::end(kEvents));
    c.unreadable = doc.error().Text();
    return ShipLanes(kKey, c);
  }
  const JObject* hooks = doc->contains("hooks") ? doc->at("hooks").Object() : nullptr;
  for (std::string_view e : kEvents) {
    const JNode* list = nullptr;
    if (hooks != nullptr) {
      if (auto it = hooks->find(e); it != hooks->end()) list = &it->second;
    }
    if (list == nullptr || !onboard::ClaudeHookInvokesTovraHook(*list)) {
      c.hook_events_missing.emplace_back(e);
      continue;
    }
    if (e != "PreToolUse") continue;
    c.hook = true;
    for (const JNode& g : *list->Array()) {
      if (GroupCarriesVerdict(g)) c.hook_verdict = true;
    }
  }
  return ShipLanes(kKey, c);
}

namespace {

OnboardResult WriteOpenhandsHooks(std::string_view home, std::string_view os, bool dry_run, bool upgrade) {
  OnboardResult r;
  r.harness = std::string(kKey);
  r.path = OpenhandsConfigPath(home);
  std::string dir = paths::Dir(r.path);
  if (!onboard::DirExists(dir) && !FindProgram(home, {"openhands"})) return r;
  if (!DetectedAndLit(r, kKey, os)) return r;
  const std::string project = OpenhandsProjectPath(home);
  std::string old;
  if (!ReadSettings(r, old)) return r;
  std::string suffix;
  if (std::string shadow = ProjectShadow(project); !shadow.empty()) {
    suffix = "; " + shadow + " for this workspace (the user file is still what every other workspace reads)";
  }
  auto doc = DecodeSettingsObject(old);
  if (!doc) {
    r.failed = true;
    r.note = fmt::format("{} does not parse as JSON, left untouched: {}", r.path, doc.error().Text()) + suffix;
    r.lanes = OpenhandsCoverage(old, os, project);
    return r;
  }
  const std::string program = paths::TovraHookBinary();
  auto changed = MergeOpenhandsHooks(*doc, program, upgrade);
  if (!changed) {
    r.failed = true;
    r.note = fmt::format("{} is not Tovra's to edit and was left untouched ({}); wire the entry by hand", r.path,
                         changed.error().Text()) +
             suffix;
    r.lanes = OpenhandsCoverage(old, os, project);
    return r;
  }
  r.changed = *changed;
  r.note = fmt::format(
               "tovra-hook ship-path entry on PreToolUse, PostToolUse (matcher {}, timeout {} s; a timeout fails OPEN "
               "on this harness) — a deny reaches the model as `Action rejected: <Tovra's reason>`; a repository's "
               "own .openhands/hooks.json shadows this file",
               textfmt::QuoteText("*"), 15) +
           suffix;
  std::string in_force = old;
  if (r.changed) {
    in_force = EncodeAndWrite(r, old, std::move(*doc), dry_run);
  }
  r.lanes = OpenhandsCoverage(in_force, os, project);
  return r;
}

}  // namespace

OnboardResult OnboardOpenhands(std::string_view home, std::string_view os, bool dry_run) {
  return WriteOpenhandsHooks(home, os, dry_run, false);
}

void RepairOpenhandsHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, kKey, WriteOpenhandsHooks(home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
