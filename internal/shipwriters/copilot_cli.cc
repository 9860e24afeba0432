// Copilot CLI: a hooks file of the writer's own, <COPILOT_HOME or
// ~/.copilot>/hooks/tovra-hook.json, one entry per event naming a shell and a
// PowerShell command. Copilot CLI refuses the tool call when the hook
// program is missing or exits 1, so an entry naming a hook program that
// cannot run would block every tool call: nothing is written then.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/recognize.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kKey = "copilot-cli";
constexpr std::string_view kFlags = "--platform copilot-cli --shape copilot-json --enforce";
constexpr int kTimeoutSec = 15;
constexpr std::string_view kEvents[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop"};

}  // namespace

std::string CopilotHome(std::string_view home) {
  return ConfigDirFromEnv("COPILOT_HOME", home, ".copilot");
}

std::string CopilotHooksPath(std::string_view home) {
  return paths::Join({CopilotHome(home), "hooks", "tovra-hook.json"});
}

JNode CopilotEntry(std::string_view program) {
  JObject e;
  e["type"] = "command";
  // The agent runs "bash" with /bin/sh on this build's systems.
  e["bash"] = ShipHookCommand(program, kFlags);
  // PowerShell's single quotes take a quote as two.
  std::string quoted;
  for (char c : program) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  e["powershell"] = fmt::format("& '{}' {}; exit $LASTEXITCODE", quoted, kFlags);
  e["timeoutSec"] = JNumber{std::to_string(kTimeoutSec)};
  return e;
}

bool CopilotEntryReachesTovraHook(const JNode& entry) {
  const JObject* e = entry.Object();
  if (e == nullptr) return false;
  for (std::string_view key : {"bash", "powershell", "command"}) {
    std::string_view c = onboard::TextOf(*e, key);
    if (!c.empty() && onboard::CommandReachesTovraHook(c)) return true;
  }
  return false;
}

bool CopilotEntryCarriesVerdict(const JNode& entry) {
  const JObject* e = entry.Object();
  if (e == nullptr || onboard::TextOf(*e, "type") != "command") return false;
  std::string_view command = onboard::TextOf(*e, "bash");
  if (command.empty()) command = onboard::TextOf(*e, "command");
  return !command.empty() && onboard::CommandReachesTovraHook(command) && CommandKeepsStatus(command);
}

bool MergeCopilotHooks(JObject& doc, const JNode& ship, bool upgrade) {
  bool changed = false;
  if (!doc.contains("version")) {
    doc["version"] = JNumber{"1"};
    changed = true;
  }
  JObject& hooks = onboard::ObjectMember(doc, "hooks");
  for (std::string_view event : kEvents) {
    auto it = hooks.find(event);
    if (it == hooks.end() || !it->second.IsArray()) {
      hooks[std::string(event)] = JArray{};
      it = hooks.find(event);
    }
    JArray& list = *it->second.Array();
    bool found = false;
    for (JNode& e : list) {
      if (!CopilotEntryReachesTovraHook(e)) continue;
      found = true;
      if (upgrade && !SameJSON(e, ship)) {
        e = ship;
        changed = true;
      }
    }
    if (!found) {
      list.push_back(ship);
      changed = true;
    }
  }
  return changed;
}

onboard::LaneCoverage CopilotCoverage(std::string_view bytes, std::string_view os) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(kKey, os, kTimeoutSec, {ShipWindowsDeliveryGap(os)});
  JObject doc;
  if (!Blank(bytes)) {
    auto parsed = onboard::ParseSettingsObject(bytes);
    if (!parsed) {
      c.hook_events_missing.assign(std::begin(kEvents), std::end(kEvents));
      c.unreadable = parsed.error().Text();
      return ShipLanes(kKey, c);
    }
    doc = std::move(*parsed);
  }
  const JObject* hooks = doc.contains("hooks") ? doc.at("hooks").Object() : nullptr;
  for (std::string_view event : kEvents) {
    bool own = false;
    if (hooks != nullptr) {
      auto it = hooks->find(event);
      if (it != hooks->end() && it->second.IsArray()) {
        for (const JNode& e : *it->second.Array()) {
          if (!CopilotEntryReachesTovraHook(e)) continue;
          own = true;
          if (event == "PreToolUse" && CopilotEntryCarriesVerdict(e)) c.hook_verdict = true;
        }
      }
    }
    if (!own) {
      c.hook_events_missing.emplace_back(event);
    } else if (event == "PreToolUse") {
      c.hook = true;
    }
  }
  return ShipLanes(kKey, c);
}

namespace {

bool Detect(std::string_view home) { return onboard::DirExists(CopilotHome(home)) || FindProgram(home, {"copilot"}); }

bool ExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

OnboardResult WriteCopilotHooks(std::string_view home, std::string_view os, bool dry_run, bool upgrade) {
  OnboardResult r;
  r.harness = std::string(kKey);
  r.path = CopilotHooksPath(home);
  if (!Detect(home)) return r;
  if (!DetectedAndLit(r, kKey, os)) return r;
  std::string old;
  if (!ReadSettings(r, old)) return r;
  auto doc = DecodeSettingsObject(old);
  if (!doc) {
    r.failed = true;
    r.note = fmt::format("{} does not parse as JSON, left untouched: {}", r.path, doc.error().Text());
    r.lanes = CopilotCoverage(old, os);
    return r;
  }
  const std::string program = paths::TovraHookBinary();
  r.changed = MergeCopilotHooks(*doc, CopilotEntry(program), upgrade);
  r.note = fmt::format(
      "tovra-hook ship-path entry on PreToolUse, PostToolUse, UserPromptSubmit, Stop (timeoutSec {}, bash + "
      "powershell, shape copilot-json) — blocks and shows Tovra's reason to the developer",
      kTimeoutSec);
  std::string in_force = old;
  if (r.changed && !ExecutableFile(program)) {
    r.failed = true;
    r.changed = false;
    r.note = fmt::format(
        "hook program {} is missing or not executable, nothing written: Copilot CLI refuses every tool call whose "
        "hook program cannot run",
        program);
  } else if (r.changed) {
    in_force = EncodeAndWrite(r, old, std::move(*doc), dry_run);
  }
  r.lanes = CopilotCoverage(in_force, os);
  return r;
}

}  // namespace

OnboardResult OnboardCopilotCLI(std::string_view home, std::string_view os, bool dry_run) {
  return WriteCopilotHooks(home, os, dry_run, false);
}

void RepairCopilotCLIHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, kKey, WriteCopilotHooks(home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
