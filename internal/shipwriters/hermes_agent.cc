// Hermes Agent: shell hooks in the `hooks` mapping of <HERMES_HOME or
// ~/.hermes>/config.yaml, edited line by line through yamlhooks; a managed
// config.yaml can replace the user's list of an event.
#include <cstdlib>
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
#include "internal/yamlhooks/hooks.h"

namespace tovra::shipwriters {
namespace {

using yamlhooks::Value;
using Item = std::map<std::string, Value>;

constexpr std::string_view kKey = "hermes-agent";
constexpr std::string_view kEvents[] = {"pre_tool_call", "post_tool_call"};
constexpr std::string_view kDenyShape = "{\"error\": \"Tovra: <reason>\"}";

std::string ItemCommand(const Item& item) {
  auto it = item.find("command");
  return it != item.end() && it->second.kind == Value::Kind::kString ? it->second.text : std::string();
}

bool Own(const Item& item) {
  std::string c = ItemCommand(item);
  return !c.empty() && onboard::CommandReachesTovraHook(c);
}

bool FailClosed(const Item& item) {
  for (const char* key : {"fail_closed", "failClosed"}) {
    auto it = item.find(key);
    if (it != item.end() && it->second.kind == Value::Kind::kBool && it->second.b) return true;
  }
  return false;
}

bool CarriesVerdict(const Item& item) {
  if (!Own(item) || !CommandKeepsStatus(ItemCommand(item))) return false;
  if (auto it = item.find("timeout"); it != item.end()) {
    const Value& t = it->second;
    bool ok = (t.kind == Value::Kind::kInt && t.i > 0) || (t.kind == Value::Kind::kFloat && t.f > 0);
    if (!ok) return false;
  }
  if (auto it = item.find("matcher"); it != item.end()) {
    const Value& m = it->second;
    if (m.kind != Value::Kind::kString || (!m.text.empty() && m.text != ".*")) return false;
  }
  return true;
}

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("HERMES_HOME", home, ".hermes"); }

std::string ManagedPath(std::string_view os) {
  if (std::string dir = TrimmedEnv("HERMES_MANAGED_DIR"); !dir.empty()) return paths::Join({dir, "config.yaml"});
  return os == "windows" ? std::string() : std::string("/etc/hermes/config.yaml");
}

}  // namespace

yamlhooks::Entry HermesShipEntry(std::string_view event, std::string_view program) {
  // Hermes runs hook commands with /bin/sh here: the quoted-path form.
  yamlhooks::Entry e;
  e.fields.push_back({"command", ShipHookCommand(program, "--platform hermes-agent --shape exit2 --enforce")});
  e.fields.push_back({"timeout", std::int64_t{20}});
  if (event == kEvents[0]) e.fields.push_back({"fail_closed", true});
  return e;
}

Result<std::pair<std::string, bool>> MergeHermesHooks(std::string_view bytes, std::string_view program, bool upgrade) {
  if (Blank(bytes)) {
    std::vector<yamlhooks::Registration> regs;
    for (std::string_view e : kEvents) regs.push_back({std::string(e), HermesShipEntry(e, program)});
    auto file = yamlhooks::Render(regs);
    if (!file) return Fail(file.error());
    return std::pair{std::move(*file), true};
  }
  std::string text(bytes);
  bool changed = false;
  if (upgrade) {
    for (std::string_view e : kEvents) {
      const yamlhooks::Entry want = HermesShipEntry(e, program);
      for (;;) {
        auto doc = yamlhooks::Parse(text);
        if (!doc) return Fail(doc.error());
        auto items = doc->Entries(e);
        int stale = -1;
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i] && Own(*items[i]) && !want.Equal(*items[i])) {
            stale = static_cast<int>(i);
            break;
          }
        }
        if (stale < 0) break;
        auto next = doc->Replace(e, stale, want);
        if (!next) return Fail(next.error());
        text = std::move(*next);
        changed = true;
      }
    }
  }
  for (std::string_view e : kEvents) {
    auto doc = yamlhooks::Parse(text);
    if (!doc) return Fail(doc.error());
    bool own = false;
    for (const auto& item : doc->Entries(e)) own = own || (item && Own(*item));
    if (own) continue;
    auto next = doc->Append(e, HermesShipEntry(e, program));
    if (!next) return Fail(next.error());
    text = std::move(*next);
    changed = true;
  }
  return std::pair{std::move(text), changed};
}

onboard::LaneCoverage HermesCoverage(std::string_view bytes, std::string_view os, const std::string& managed) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(
      kKey, os, 20,
      {"fail_closed: true makes a pre_tool_call timeout, spawn error or non-JSON stdout a BLOCK (vendor-doc, "
       "unmeasured; without it each fails open)",
       "each (event, command) pair needs the developer's consent: the first interactive hermes run asks, and an "
       "unapproved hook — or any hook under a non-TTY run (gateway, cron, CI) without --accept-hooks or "
       "HERMES_ACCEPT_HOOKS=1 — silently never registers (the writer does not set hooks_auto_accept)",
       "hermes --safe-mode registers no shell hooks, and HERMES_HOME pointed at a profile with no Tovra entry bypasses "
       "the user file",
       os == "windows" ? std::string()
                       : std::string("a managed /etc/hermes/config.yaml (or $HERMES_MANAGED_DIR) hooks.<event> list "
                                     "replaces the user's list for that event"),
       fmt::format("a deny reaches the model as the tool result {}; the CLI shows the developer nothing", kDenyShape),
       ShipWindowsDeliveryGap(os)});
  auto doc = yamlhooks::Parse(bytes);
  if (!doc) {
    c.hook_events_missing = {"pre_tool_call", "post_tool_call"};
    c.unreadable = doc.error().Text();
    return ShipLanes(kKey, c);
  }
  bool shadowed[2] = {false, false};
  if (!managed.empty()) {
    if (auto m = rootread::Path(managed, rootread::kDefaultReadLimit)) {
      auto mdoc = yamlhooks::Parse(*m);
      if (!mdoc) {
        shadowed[0] = shadowed[1] = true;
        c.hook_note += fmt::format("; managed config {} cannot be read ({})", managed, mdoc.error().Text());
      } else {
        auto events = mdoc->Events();
        std::vector<std::string> names;
        for (int i = 0; i < 2; ++i) {
          auto it = events.find(std::string(kEvents[i]));
          if (it == events.end()) continue;
          bool own = false;
          for (const auto& item : it->second) own = own || (item && Own(*item));
          if (!own) {
            shadowed[i] = true;
            names.emplace_back(kEvents[i]);
          }
        }
        if (!names.empty()) {
          c.hook_note += fmt::format(
              "; managed config {} replaces the user's hooks.{} list without the Tovra entry (managed config shadows "
              "the user file)",
              managed, fmt::join(names, ", hooks."));
        }
      }
    }
  }
  bool present[2] = {false, false};
  bool fail_closed = false;
  for (int i = 0; i < 2; ++i) {
    if (shadowed[i]) continue;
    for (const auto& item : doc->Entries(kEvents[i])) {
      if (!item || !Own(*item)) continue;
      present[i] = true;
      if (i == 0 && CarriesVerdict(*item)) {
        c.hook_verdict = true;
        fail_closed = fail_closed || FailClosed(*item);
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!present[i]) c.hook_events_missing.emplace_back(kEvents[i]);
  }
  if (present[0]) {
    c.hook = true;
    if (c.hook_verdict && !fail_closed) {
      c.hook_note +=
          "; the pre_tool_call entry lacks fail_closed: true — a hook timeout, spawn error or non-JSON stdout fails "
          "OPEN (run `tovra onboard --repair-hooks`)";
    }
  } else {
    c.hook_verdict = false;
  }
  return ShipLanes(kKey, c);
}

namespace {

OnboardResult WriteHermesHooks(std::string_view home, std::string_view os, bool dry_run, bool upgrade) {
  OnboardResult r;
  r.harness = std::string(kKey);
  r.path = paths::Join({ConfigDir(home), "config.yaml"});
  if (!onboard::DirExists(ConfigDir(home)) && !FindProgram(home, {"hermes"})) return r;
  if (!DetectedAndLit(r, kKey, os)) return r;
  const std::string managed = ManagedPath(os);
  std::string old;
  if (!ReadSettings(r, old)) return r;
  auto merged = MergeHermesHooks(old, paths::TovraHookBinary(), upgrade);
  if (!merged) {
    r.failed = true;
    r.note = Is(merged.error(), yamlhooks::kErrUnextendableLayout)
                 ? fmt::format("{} keeps hooks in a form this writer cannot extend without reformatting, left "
                               "untouched: {}",
                               r.path, merged.error().Text())
                 : fmt::format("{} does not parse as YAML, left untouched: {}", r.path, merged.error().Text());
    r.lanes = HermesCoverage(old, os, managed);
    return r;
  }
  r.changed = merged->second;
  r.note = fmt::format(
      "tovra-hook ship-path entry on pre_tool_call, post_tool_call (config.yaml: hooks.<event> list entry "
      "command/timeout, fail_closed: true on pre_tool_call, timeout {} s, no matcher, single-quoted command) — a deny "
      "reaches the model as {}; the first interactive hermes run asks to approve the hook",
      20, kDenyShape);
  r.lanes = HermesCoverage(WriteChanged(r, old, std::move(merged->first), dry_run), os, managed);
  return r;
}

}  // namespace

OnboardResult OnboardHermesAgent(std::string_view home, std::string_view os, bool dry_run) {
  return WriteHermesHooks(home, os, dry_run, false);
}

void RepairHermesAgentHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, kKey, WriteHermesHooks(home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
