// CodeWhale: a [hooks] table with [[hooks.hooks]] tables in its config.toml.
// The hook learns which event it serves from TOVRA_HOOK_EVENT, set by the
// command itself. The writer edits only a file wholly its own, and writes
// nothing while a managed configuration's hook section shadows the file.
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/onboard/hook_word.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/rootread/rootread.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::shipwriters {
namespace {

using tomltables::Table;
using tomltables::Value;

constexpr std::string_view kKey = "codewhale";
constexpr Sentinel kErrNotOurs{"codewhale config is not Tovra's to edit (config.merge=false)"};
constexpr std::string_view kEvents[] = {"tool_call_before", "tool_call_after"};
constexpr std::string_view kDeny = "ToolCallBefore hook denied tool";

const tomltables::Variant& Whale() {
  static const tomltables::Variant v{
      .name = "codewhale",
      .header = "hooks.hooks",
      .keys = {"name", "event", "command", "timeout_secs"},
      .allowed_keys =
          std::vector<std::string>{"name", "event", "command", "timeout_secs", "continue_on_error", "background"},
  };
  return v;
}

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("CODEWHALE_HOME", home, ".codewhale"); }

std::string ConfigPath(std::string_view home) {
  for (const char* var : {"CODEWHALE_CONFIG_PATH", "DEEPSEEK_CONFIG_PATH"}) {
    if (std::string v = TrimmedEnv(var); !v.empty()) return v;
  }
  return paths::Join({ConfigDir(home), "config.toml"});
}

std::string NameFor(std::string_view event) { return event == kEvents[0] ? "tovra" : "tovra-after"; }

std::string Text(const Table& t, std::string_view key) {
  const Value* v = TomlKey(t, key);
  return v == nullptr ? std::string() : tomltables::String(*v);
}

Result<toml::table> Decode(std::string_view bytes) {
  if (Blank(bytes)) return toml::table{};
  try {
    return toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("tomltables: {}", e.description()));
  }
}

// The invocation after the assignment: the hook program as its first word
// and no shell operator anywhere (this build's agents run it with /bin/sh).
bool InvocationIsClean(std::string_view text) {
  auto word = onboard::LeadingShellWord(text);
  if (!word || word->expands || !onboard::CommandReachesTovraHook(word->value)) return false;
  // The program word is read as the shell reads it; the words after it must
  // hold no operator or substitution.
  std::string_view rest = text.substr(word->end);
  for (std::string_view op : {";", "&", "|", "`", "$(", "\n", "\r"}) {
    if (rest.find(op) != std::string_view::npos) return false;
  }
  return true;
}

std::string Assignment(std::string_view event) { return "TOVRA_HOOK_EVENT=" + std::string(event) + " "; }

bool NamesEvent(std::string_view command, std::string_view event) {
  std::string prefix = Assignment(event);
  return command.starts_with(prefix) && InvocationIsClean(command.substr(prefix.size()));
}

bool CanVeto(const Table& t) {
  if (Text(t, "event") != "tool_call_before" || !TomlTableReachesTovraHook(t)) return false;
  if (!CommandKeepsStatus(TomlCommandText(t))) return false;
  if (const Value* timeout = TomlKey(t, "timeout_secs")) {
    auto [n, ok] = tomltables::Int(*timeout);
    if (!ok || n <= 0) return false;
  }
  if (const Value* bg = TomlKey(t, "background"); bg != nullptr && *bg == Value(true)) return false;
  return true;
}

bool CarriesVerdict(const Table& t) { return CanVeto(t) && NamesEvent(TomlCommandText(t), "tool_call_before"); }

Status DocIsOurs(const tomltables::Document& doc, const toml::table& root) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : root) {
    if (k.str() != "hooks") extra.emplace_back(k.str());
  }
  std::sort(extra.begin(), extra.end());
  if (!extra.empty()) {
    return Fail(fmt::format("carries keys outside the Tovra hook section: {}", fmt::join(extra, ", ")));
  }
  if (const toml::table* hooks = root["hooks"].as_table()) {
    std::vector<std::string> foreign;
    for (const auto& [k, v] : *hooks) {
      if (k.str() != "enabled" && k.str() != "hooks") foreign.emplace_back(k.str());
    }
    std::sort(foreign.begin(), foreign.end());
    if (!foreign.empty()) {
      return Fail(fmt::format("[hooks] carries keys the writer does not own: {}", fmt::join(foreign, ", ")));
    }
    if (const toml::node* enabled = hooks->get("enabled"); enabled != nullptr && !enabled->is_boolean()) {
      return Fail("[hooks].enabled is not a boolean");
    }
  }
  for (const auto& span : doc.Tables()) {
    if (!TomlTableReachesTovraHook(span.table)) {
      std::string name = Text(span.table, "name");
      return Fail(fmt::format("[[hooks.hooks]] entry {} does not run tovra-hook",
                              name.empty() ? std::string("(unnamed)") : textfmt::QuoteText(name)));
    }
  }
  return {};
}

bool SectionDisabled(const toml::table& root) {
  const toml::table* hooks = root["hooks"].as_table();
  if (hooks == nullptr) return false;
  const toml::node* enabled = hooks->get("enabled");
  return enabled != nullptr && enabled->is_boolean() && !enabled->as_boolean()->get();
}

int IndexForEvent(const tomltables::Document& doc, std::string_view event) {
  const auto& spans = doc.Tables();
  for (size_t i = 0; i < spans.size(); ++i) {
    if (Text(spans[i].table, "event") == event && TomlTableReachesTovraHook(spans[i].table)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::pair<std::string, std::string> CodewhaleSplitFirstWord(std::string_view text) {
  auto word = onboard::LeadingShellWord(text);
  if (!word) return {};
  return {std::move(word->value), std::string(text.substr(word->end))};
}

std::string CodewhaleHookCommand(std::string_view program, std::string_view event) {
  return Assignment(event) + ShipHookCommand(program, "--platform codewhale --shape exit2 --enforce");
}

std::string CodewhaleShipFile(std::string_view program) {
  std::string out = "[hooks]\nenabled = true\n";
  for (std::string_view e : kEvents) {
    auto t = Whale().Render(Table{{"name", NameFor(e)},
                                  {"event", std::string(e)},
                                  {"command", CodewhaleHookCommand(program, e)},
                                  {"timeout_secs", std::int64_t{15}}});
    out += "\n" + (t ? *t : std::string());
  }
  return out;
}

Result<std::pair<std::string, bool>> MergeCodewhaleHooks(std::string_view bytes, std::string_view program,
                                                         bool upgrade) {
  auto doc = tomltables::Parse(bytes, Whale());
  if (!doc) return Fail(doc.error());
  auto root = Decode(bytes);
  if (!root) return Fail(root.error());
  Status ours = DocIsOurs(*doc, *root);
  if (ours) {
    const std::string ship = CodewhaleShipFile(program);
    if (Blank(bytes)) return std::pair{ship, true};
    if (upgrade) {
      if (bytes == ship) return std::pair{std::string(bytes), false};
      return std::pair{ship, true};
    }
    if (SectionDisabled(*root)) return std::pair{std::string(bytes), false};
    std::string text(bytes);
    bool changed = false;
    for (std::string_view e : kEvents) {
      auto cur = tomltables::Parse(text, Whale());
      if (!cur) return Fail(cur.error());
      const std::string want = CodewhaleHookCommand(program, e);
      int idx = IndexForEvent(*cur, e);
      if (idx < 0) {
        auto next = cur->Append(Table{{"name", NameFor(e)},
                                      {"event", std::string(e)},
                                      {"command", want},
                                      {"timeout_secs", std::int64_t{15}}});
        if (!next) return Fail(next.error());
        text = std::move(next->text);
        changed = true;
        continue;
      }
      const Table& old = cur->Tables()[idx].table;
      if (TomlCommandText(old) == want) continue;
      const Value* name = TomlKey(old, "name");
      const Value* timeout = TomlKey(old, "timeout_secs");
      Table t{{"name", name != nullptr && !tomltables::String(*name).empty() ? *name : Value(NameFor(e))},
              {"event", std::string(e)},
              {"command", want},
              {"timeout_secs", timeout != nullptr && tomltables::Int(*timeout).second ? *timeout
                                                                                      : Value(std::int64_t{15})}};
      auto next = cur->Replace(idx, t);
      if (!next) return Fail(next.error());
      text = std::move(*next);
      changed = true;
    }
    return std::pair{std::move(text), changed};
  }
  if (!upgrade && IndexForEvent(*doc, kEvents[0]) >= 0 && IndexForEvent(*doc, kEvents[1]) >= 0) {
    return std::pair{std::string(bytes), false};
  }
  return Fail(WrapAs(Error(kErrNotOurs), fmt::format("{}: {}", kErrNotOurs.text, ours.error().Text())));
}

std::string CodewhaleManagedShadow(const std::string& managed) {
  auto bytes = rootread::Path(managed, rootread::kDefaultReadLimit);
  if (!bytes) return {};
  auto root = Decode(*bytes);
  if (!root) return fmt::format("managed config {} does not parse as TOML ({})", managed, root.error().Text());
  if (!root->contains("hooks")) return {};
  auto doc = tomltables::Parse(*bytes, Whale());
  if (!doc) {
    return fmt::format("managed config {} keeps hooks in a form this writer cannot read ({})", managed,
                       doc.error().Text());
  }
  bool reaches = false;
  for (const auto& span : doc->Tables()) {
    if (CarriesVerdict(span.table)) return {};
    if (Text(span.table, "event") == "tool_call_before" && TomlTableReachesTovraHook(span.table)) reaches = true;
  }
  if (reaches) {
    return fmt::format(
        "managed config {} runs tovra-hook but its tool_call_before entry does not name its own event, so it carries "
        "no verdict",
        managed);
  }
  return fmt::format("managed config {} shadows the user file", managed);
}

std::string CodewhaleManagedPath(std::string_view home, std::string_view os, std::string_view settings) {
  if (std::string v = TrimmedEnv("CODEWHALE_MANAGED_CONFIG_PATH"); !v.empty()) return v;
  if (auto root = Decode(settings)) {
    if (auto p = (*root)["managed_config_path"].value<std::string>()) {
      if (std::string_view t = textfmt::TrimSpaceASCII(*p); !t.empty()) return std::string(t);
    }
  }
  return os == "windows" ? paths::Join({home, ".codewhale", "managed_config.toml"})
                         : std::string("/etc/deepseek/managed_config.toml");
}

onboard::LaneCoverage CodewhaleCoverage(std::string_view bytes, std::string_view os, const std::string& managed) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = ShipCoverageNoteFor(
      kKey, os, 15,
      {"CODEWHALE_HOME or CODEWHALE_CONFIG_PATH pointed at a file with no Tovra entry bypasses the user file",
       "[hooks].enabled = false switches every hook off",
       "`codewhale exec` fires no hooks unless run with --hooks (measured 0.10.0)",
       fmt::format("a deny reads {} and Tovra's reason is not shown to the model", textfmt::QuoteText(kDeny)),
       ShipWindowsDeliveryGap(os)});
  if (std::string shadow = CodewhaleManagedShadow(managed); !shadow.empty()) {
    c.hook_events_missing = {"tool_call_before", "tool_call_after"};
    c.hook_note += "; " + shadow;
    return ShipLanes(kKey, c);
  }
  auto doc = tomltables::Parse(bytes, Whale());
  auto root = doc ? Decode(bytes) : Result<toml::table>(Fail(doc.error()));
  if (!doc || !root) {
    c.hook_events_missing = {"tool_call_before", "tool_call_after"};
    c.unreadable = doc ? root.error().Text() : doc.error().Text();
    return ShipLanes(kKey, c);
  }
  bool present[2] = {false, false};
  bool veto = false;
  for (const auto& span : doc->Tables()) {
    if (!TomlTableReachesTovraHook(span.table)) continue;
    std::string event = Text(span.table, "event");
    present[0] = present[0] || event == kEvents[0];
    present[1] = present[1] || event == kEvents[1];
    if (CarriesVerdict(span.table)) {
      c.hook_verdict = true;
    } else if (CanVeto(span.table)) {
      veto = true;
    }
  }
  if (veto && !c.hook_verdict) {
    c.hook_note +=
        "; coverage vouches a verdict only for the exact command tovra onboard writes "
        "(TOVRA_HOOK_EVENT=tool_call_before before the hook); this tool_call_before entry is in another shape, so "
        "Tovra does not vouch that it names its own event — if it does not, an inherited TOVRA_HOOK_EVENT, "
        "DEEPSEEK_ERROR or DEEPSEEK_TOOL_RESULT can make the hook read its call as another event (measured "
        "2026-10-18); plain onboard rewrites a Tovra-only file to the standard form, and tovra onboard --repair-hooks "
        "does too";
  }
  for (int i = 0; i < 2; ++i) {
    if (!present[i]) c.hook_events_missing.emplace_back(kEvents[i]);
  }
  if (present[0]) {
    c.hook = true;
    if (SectionDisabled(*root)) {
      for (int i = 0; i < 2; ++i) {
        if (present[i]) c.hook_inert.emplace_back(kEvents[i]);
      }
      c.hook_verdict = false;
      c.hook_note += "; [hooks].enabled = false — Codewhale runs no hook";
    }
  } else {
    c.hook_verdict = false;
  }
  return ShipLanes(kKey, c);
}

namespace {

struct WhaleResult {
  OnboardResult r;
  // The managed configuration's message when it shadows the user file.
  std::string shadow;
};

WhaleResult WriteCodewhaleHooks(std::string_view home, std::string_view os, bool dry_run, bool upgrade) {
  WhaleResult w;
  OnboardResult& r = w.r;
  r.harness = std::string(kKey);
  r.path = ConfigPath(home);
  if (!onboard::DirExists(ConfigDir(home)) && !onboard::DirExists(paths::Join({home, ".deepseek"})) &&
      !FindProgram(home, {"codewhale"}) && !FindProgram(home, {"codew"})) {
    return w;
  }
  if (!DetectedAndLit(r, kKey, os)) return w;
  std::string old;
  if (!ReadSettings(r, old)) return w;
  const std::string managed = CodewhaleManagedPath(home, os, old);
  std::string legacy_remark;
  if (std::string legacy = paths::Join({home, ".deepseek", "config.toml"});
      legacy != r.path && onboard::FileExists(legacy)) {
    legacy_remark =
        fmt::format("; legacy {} is also present (manifest config.user second path; reported, not written)", legacy);
  }
  if (std::string shadow = CodewhaleManagedShadow(managed); !shadow.empty()) {
    w.shadow = shadow;
    r.note = shadow + "; nothing written to " + r.path + legacy_remark;
    r.lanes = CodewhaleCoverage(old, os, managed);
    return w;
  }
  auto merged = MergeCodewhaleHooks(old, paths::TovraHookBinary(), upgrade);
  if (!merged) {
    r.failed = true;
    if (Is(merged.error(), kErrNotOurs)) {
      r.note = fmt::format("{} is not Tovra's to edit and was left untouched ({}); wire the entry by hand", r.path,
                           merged.error().Text());
    } else if (Is(merged.error(), tomltables::kErrNotArrayOfTables)) {
      r.note = fmt::format("{} keeps hooks in a form this writer cannot extend, left untouched: {}", r.path,
                           merged.error().Text());
    } else {
      r.note = fmt::format("{} does not parse as TOML, left untouched: {}", r.path, merged.error().Text());
    }
    r.note += legacy_remark;
    r.lanes = CodewhaleCoverage(old, os, managed);
    return w;
  }
  r.changed = merged->second;
  r.note = fmt::format(
               "tovra-hook ship-path entry on tool_call_before, tool_call_after ([hooks] enabled + [[hooks.hooks]] "
               "name/event/command/timeout_secs, timeout {} s) — blocks, but Tovra's reason is not shown to the "
               "developer or the model: a deny reads {} (Codewhale reads a reason from stdout JSON only)",
               15, textfmt::QuoteText(kDeny)) +
           legacy_remark;
  r.lanes = CodewhaleCoverage(WriteChanged(r, old, std::move(merged->first), dry_run), os, managed);
  return w;
}

}  // namespace

OnboardResult OnboardCodewhale(std::string_view home, std::string_view os, bool dry_run) {
  return WriteCodewhaleHooks(home, os, dry_run, false).r;
}

void RepairCodewhaleHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  WhaleResult w = WriteCodewhaleHooks(home, os, dry_run, true);
  // A shadowed file was neither checked nor written: saying it already
  // carries a verdict would claim the opposite of what the shadow test found.
  if (!w.shadow.empty()) {
    out << fmt::format("  – repair-hooks: codewhale {} (nothing written)\n", w.shadow);
    return;
  }
  PrintRepairLine(out, kKey, w.r, dry_run);
}

}  // namespace tovra::shipwriters
