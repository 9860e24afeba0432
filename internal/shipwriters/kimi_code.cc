// Kimi Code: [[hooks]] tables inside <KIMI_CODE_HOME or ~/.kimi-code>/config.toml.
#include <ostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/toml_family.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

using tomltables::Table;
using tomltables::Value;

constexpr std::string_view kKey = "kimi-code";
constexpr std::string_view kDeny = "ERROR: Tool execution failed.";

const tomltables::Variant& Kimi() {
  static const tomltables::Variant v{
      .name = "kimi",
      .header = "hooks",
      .keys = {"event", "command", "timeout"},
      .allowed_keys = std::vector<std::string>{"event", "matcher", "command", "timeout"},
  };
  return v;
}

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("KIMI_CODE_HOME", home, ".kimi-code"); }

std::string EventOf(const Table& t) {
  const Value* v = TomlKey(t, "event");
  return v == nullptr ? std::string() : tomltables::String(*v);
}

bool Own(const Table& t) { return EventOf(t) == "PreToolUse" && TomlTableReachesTovraHook(t); }

}  // namespace

Table KimiShipTable(std::string_view program) {
  return Table{
      {"event", std::string("PreToolUse")},
      {"command", ShipHookCommand(program, "--platform kimi-code --shape exit2 --enforce")},
      {"timeout", std::int64_t{15}},
  };
}

bool KimiTableCarriesVerdict(const Table& t) {
  if (!Own(t) || !CommandKeepsStatus(TomlCommandText(t))) return false;
  if (const Value* timeout = TomlKey(t, "timeout")) {
    auto [n, ok] = tomltables::Int(*timeout);
    if (!ok || n <= 0) return false;
  }
  if (const Value* matcher = TomlKey(t, "matcher")) {
    if (!std::holds_alternative<std::string>(*matcher) && !std::holds_alternative<tomltables::Literal>(*matcher)) {
      return false;
    }
    std::string m = tomltables::String(*matcher);
    if (!m.empty() && !re2::RE2(m, re2::RE2::Quiet).ok()) return false;
  }
  return true;
}

Result<std::pair<std::string, bool>> MergeKimiHooks(std::string_view bytes, std::string_view program, bool upgrade) {
  std::string text(bytes);
  bool changed = false;
  const Table ship = KimiShipTable(program);
  if (upgrade) {
    auto up = TomlUpgrade(text, Kimi(), [&](const Table& t) -> std::optional<Table> {
      if (!Own(t)) return std::nullopt;
      return ship;
    });
    if (!up) return Fail(up.error());
    text = std::move(up->first);
    changed = up->second;
  }
  auto doc = tomltables::Parse(text, Kimi());
  if (!doc) return Fail(doc.error());
  for (const auto& span : doc->Tables()) {
    if (Own(span.table)) return std::pair{std::move(text), changed};
  }
  if (doc->Tables().empty()) {
    // "hooks = []" holds the array as a value: a [[hooks]] table cannot be
    // added beside it, only in its place.
    auto opened = WithoutEmptyInlineArray(text, "hooks");
    if (!opened) return Fail(opened.error());
    if (*opened != text) {
      text = std::move(*opened);
      doc = tomltables::Parse(text, Kimi());
      if (!doc) return Fail(doc.error());
    }
  }
  auto next = doc->Append(ship);
  if (!next) return Fail(next.error());
  return std::pair{std::move(next->text), true};
}

onboard::LaneCoverage KimiCoverage(std::string_view bytes, std::string_view os) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(
      kKey, os, 15,
      {"KIMI_CODE_HOME pointed at a directory with no [[hooks]] bypasses the user file",
       "one extra key on any [[hooks]] table silently disarms the whole hooks section (measured 2.1.1)",
       fmt::format("a deny reads {} then Tovra's reason", textfmt::QuoteText(kDeny)), ShipWindowsDeliveryGap(os)});
  auto doc = tomltables::Parse(bytes, Kimi());
  if (!doc) {
    c.hook_events_missing = {"PreToolUse"};
    c.unreadable = doc.error().Text();
    return ShipLanes(kKey, c);
  }
  bool own = false;
  for (const auto& span : doc->Tables()) {
    if (!Own(span.table)) continue;
    own = true;
    if (KimiTableCarriesVerdict(span.table)) c.hook_verdict = true;
  }
  if (!own) {
    c.hook_events_missing = {"PreToolUse"};
    return ShipLanes(kKey, c);
  }
  c.hook = true;
  auto armed = Kimi().SectionArmed(doc->Tables());
  if (!armed.armed) {
    c.hook_inert = {"PreToolUse"};
    c.hook_verdict = false;
    c.hook_note += fmt::format("; foreign key {} on a [[hooks]] table — Kimi drops the whole hooks section",
                               fmt::join(armed.foreign, ", "));
  }
  return ShipLanes(kKey, c);
}

const TomlMember& KimiMember() {
  static const TomlMember m{
      .key = kKey,
      .settings_path = [](std::string_view home) { return paths::Join({ConfigDir(home), "config.toml"}); },
      .detect = [](std::string_view home) { return onboard::DirExists(ConfigDir(home)) || FindProgram(home, {"kimi"}); },
      .merge = &MergeKimiHooks,
      .coverage = &KimiCoverage,
      .onboard_note = fmt::format("tovra-hook ship-path entry on PreToolUse ([[hooks]] event/command/timeout, no "
                                  "matcher, timeout {} s) — a deny reads {} then Tovra's reason",
                                  15, textfmt::QuoteText(kDeny)),
  };
  return m;
}

OnboardResult OnboardKimiCode(std::string_view home, std::string_view os, bool dry_run) {
  return WriteTomlHooks(KimiMember(), home, os, dry_run, false);
}

void RepairKimiCodeHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, kKey, WriteTomlHooks(KimiMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
