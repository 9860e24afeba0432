// Mistral Vibe: [[hooks]] tables in <VIBE_HOME or ~/.vibe>/hooks.toml.
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/toml_family.h"
#include "internal/shipwriters/writers.h"

namespace tovra::shipwriters {
namespace {

using tomltables::Table;
using tomltables::Value;

constexpr std::string_view kKey = "mistral-vibe";
constexpr std::string_view kEvents[] = {"pre_tool", "post_tool"};
constexpr std::string_view kDeny = "was denied by hook";

const tomltables::Variant& Vibe() {
  static const tomltables::Variant v{
      .name = "vibe",
      .header = "hooks",
      .keys = {"name", "type", "match", "command", "timeout", "strict", "description"},
  };
  return v;
}

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("VIBE_HOME", home, ".vibe"); }

std::string TypeOf(const Table& t) {
  const Value* v = TomlKey(t, "type");
  return v == nullptr ? std::string() : tomltables::String(*v);
}

}  // namespace

Table VibeShipTable(std::string_view event, std::string_view program) {
  // The agent runs hook commands with /bin/sh here: a basic string of the
  // quoted-path form.
  return Table{
      {"name", std::string("tovra-") + std::string(event)},
      {"type", std::string(event)},
      {"match", std::string("*")},
      {"command", ShipHookCommand(program, "--platform mistral-vibe --shape gemini --enforce")},
      {"timeout", 15.0},
      {"strict", true},
      {"description", "Tovra: " + std::string(event) + " verdict from the local daemon"},
  };
}

bool VibeTableCarriesVerdict(const Table& t) {
  if (TypeOf(t) != "pre_tool" || !TomlTableReachesTovraHook(t)) return false;
  if (!CommandKeepsStatus(TomlCommandText(t))) return false;
  if (const Value* timeout = TomlKey(t, "timeout")) {
    auto [f, ok] = tomltables::Float(*timeout);
    if (!ok || f <= 0) return false;
  }
  if (const Value* match = TomlKey(t, "match")) {
    if (!std::holds_alternative<std::string>(*match) && !std::holds_alternative<tomltables::Literal>(*match)) {
      return false;
    }
    if (tomltables::String(*match) != "*") return false;
  }
  return true;
}

Result<std::pair<std::string, bool>> MergeVibeHooks(std::string_view bytes, std::string_view program, bool upgrade) {
  if (Blank(bytes)) {
    std::string file;
    for (std::string_view e : kEvents) {
      auto t = Vibe().Render(VibeShipTable(e, program));
      if (!t) return Fail(t.error());
      file += *t + "\n";
    }
    return std::pair{std::move(file), true};
  }
  std::string text(bytes);
  bool changed = false;
  if (upgrade) {
    auto up = TomlUpgrade(text, Vibe(), [&](const Table& t) -> std::optional<Table> {
      std::string type = TypeOf(t);
      if ((type != "pre_tool" && type != "post_tool") || !TomlTableReachesTovraHook(t)) return std::nullopt;
      return VibeShipTable(type, program);
    });
    if (!up) return Fail(up.error());
    text = std::move(up->first);
    changed = up->second;
  }
  for (std::string_view e : kEvents) {
    auto doc = tomltables::Parse(text, Vibe());
    if (!doc) return Fail(doc.error());
    bool own = false;
    for (const auto& span : doc->Tables()) {
      if (TypeOf(span.table) == e && TomlTableReachesTovraHook(span.table)) own = true;
    }
    if (own) continue;
    auto next = doc->Append(VibeShipTable(e, program));
    if (!next) return Fail(next.error());
    text = std::move(next->text);
    changed = true;
  }
  return std::pair{std::move(text), changed};
}

onboard::LaneCoverage VibeCoverage(std::string_view bytes, std::string_view os) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(
      kKey, os, 15,
      {"strict = true makes a pre_tool crash, non-zero exit or malformed output a DENY, and the vendor says a timeout "
       "too (vendor-doc, unmeasured; without strict every one fails open, measured 2.25.8)",
       "VIBE_HOME pointed at a directory with no Tovra entry bypasses the user file",
       "a trusted project's .vibe/hooks.toml declaring a hook with the same name shadows the user hook (it loads "
       "first)",
       fmt::format("a deny reads \"Tool '<tool>' {} '<name>': \" then Tovra's reason", kDeny),
       ShipWindowsDeliveryGap(os)});
  auto doc = tomltables::Parse(bytes, Vibe());
  if (!doc) {
    c.hook_events_missing = {"pre_tool", "post_tool"};
    c.unreadable = doc.error().Text();
    return ShipLanes(kKey, c);
  }
  bool pre = false;
  bool post = false;
  bool strict = false;
  for (const auto& span : doc->Tables()) {
    if (!TomlTableReachesTovraHook(span.table)) continue;
    std::string type = TypeOf(span.table);
    pre = pre || type == "pre_tool";
    post = post || type == "post_tool";
    if (VibeTableCarriesVerdict(span.table)) {
      c.hook_verdict = true;
      const Value* s = TomlKey(span.table, "strict");
      if (s != nullptr && *s == Value(true)) strict = true;
    }
  }
  if (!pre) c.hook_events_missing.emplace_back("pre_tool");
  if (!post) c.hook_events_missing.emplace_back("post_tool");
  if (pre) {
    c.hook = true;
    if (c.hook_verdict && !strict) {
      c.hook_note +=
          "; the pre_tool entry lacks strict = true — a hook timeout, crash or non-zero exit fails OPEN (run `tovra "
          "onboard --repair-hooks`)";
    }
  } else {
    c.hook_verdict = false;
  }
  return ShipLanes(kKey, c);
}

const TomlMember& VibeMember() {
  static const TomlMember m{
      .key = kKey,
      .settings_path = [](std::string_view home) { return paths::Join({ConfigDir(home), "hooks.toml"}); },
      .detect = [](std::string_view home) { return onboard::DirExists(ConfigDir(home)) || FindProgram(home, {"vibe"}); },
      .merge = &MergeVibeHooks,
      .coverage = &VibeCoverage,
      .onboard_note = fmt::format(
          "tovra-hook ship-path entry on pre_tool, post_tool (hooks.toml: [[hooks]] "
          "name/type/match/command/timeout/strict/description, match \"*\", timeout {}.0 s, strict = true) — a deny "
          "reads \"Tool '<tool>' {} '<name>': \" then Tovra's reason",
          15, kDeny),
  };
  return m;
}

OnboardResult OnboardMistralVibe(std::string_view home, std::string_view os, bool dry_run) {
  return WriteTomlHooks(VibeMember(), home, os, dry_run, false);
}

void RepairMistralVibeHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, kKey, WriteTomlHooks(VibeMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
