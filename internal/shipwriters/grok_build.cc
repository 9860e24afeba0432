#include "internal/divergence/own_hook.h"
#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/grok_build.h"

#include <glob.h>

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/hook_word.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/repair.h"
#include "internal/onboard/settings_file.h"
#include "internal/onboard/settings_json.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/shipwriters/registry.h"

namespace tovra::shipwriters {
namespace {

using onboard::JArray;
using onboard::JNode;
using onboard::JObject;

constexpr int kTimeout = 5;

bool Detect(std::string_view home) {
  std::string grok = GrokBuildHome(home);
  if (onboard::FileExists(paths::Join({grok, "bin", "grok"}))) return true;
  std::string pattern = paths::Join({grok, "hooks", "*.json"});
  glob_t g{};
  bool any = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return any;
}

bool EntryCarriesVerdict(const JNode& entry) {
  const JObject* e = entry.Object();
  if (e == nullptr || onboard::TextOf(*e, "type") != "command") return false;
  std::string_view command = onboard::TextOf(*e, "command");
  if (!onboard::CommandCarriesVerdict(command) || command.find("--claude") == std::string_view::npos) return false;
  if (auto it = e->find("timeout"); it != e->end()) {
    const auto* n = std::get_if<onboard::JNumber>(&it->second.v);
    return n != nullptr && std::strtod(n->literal.c_str(), nullptr) >= 2;
  }
  return true;
}

bool GroupCarriesVerdict(const JNode& group) {
  const JObject* g = group.Object();
  if (g == nullptr) return false;
  if (g->contains("matcher")) {
    std::string_view m = onboard::TextOf(*g, "matcher");
    if (!m.empty() && m != "Bash") return false;
  }
  auto it = g->find("hooks");
  if (it == g->end() || !it->second.IsArray()) return false;
  for (const JNode& e : *it->second.Array()) {
    if (EntryCarriesVerdict(e)) return true;
  }
  return false;
}

bool TovraOnly(const JObject& doc) {
  if (doc.size() != 1 || !doc.contains("hooks")) return false;
  const JObject* hooks = doc.at("hooks").Object();
  if (hooks == nullptr || hooks->empty()) return false;
  int own = 0;
  for (const auto& [event, list] : *hooks) {
    if (!list.IsArray()) return false;
    for (const JNode& g : *list.Array()) {
      const JObject* go = g.Object();
      if (go == nullptr || !go->contains("hooks") || !go->at("hooks").IsArray()) return false;
      for (const JNode& e : *go->at("hooks").Array()) {
        const JObject* eo = e.Object();
        if (eo == nullptr || !onboard::CommandReachesTovraHook(onboard::TextOf(*eo, "command"))) return false;
        ++own;
      }
    }
  }
  return own > 0;
}

constexpr std::string_view kCoverageNote =
    "user tier: $GROK_HOME/hooks is loaded with no consent gate and the developer can disable or delete the file "
    "(the enforced /etc/grok tier is not written; unmeasured); timeout fails open (5s; measured: cut at "
    "elapsed_ms=5004, tool ran); exit 1 or a crash fails open; a deny reaches the model as `Hook denied: <reason>`; "
    "approval rules deny (an ask runs the tool under --always-approve); Tovra's ~/.claude/settings.json hook also "
    "fires inside Grok Build (vendor compat import), attributed claude-code, unless [compat.claude] hooks=false";

}  // namespace

std::string GrokBuildHome(std::string_view home) {
  const char* v = std::getenv("GROK_HOME");
  if (v != nullptr && *v != '\0') return v;
  return paths::Join({home, ".grok"});
}

std::string GrokBuildHooksPath(std::string_view home) { return paths::Join({GrokBuildHome(home), "hooks", "tovra.json"}); }

bool GrokBuildSupports(std::string_view os) { return os == "darwin"; }

std::string GrokBuildUnmeasuredNote(std::string_view os) {
  return fmt::format("not measured on {}: the Grok Build hook contract was measured on macOS only (1.0.50)",
                     PlatformPhrase(os));
}

std::string GrokBuildRender(std::string_view program) {
  const std::string token = divergence::HookCommandToken(program);
  JObject entry;
  entry["type"] = "command";
  entry["command"] = token + " --claude --platform grok-build --enforce";
  entry["timeout"] = onboard::JNumber{std::to_string(kTimeout)};
  JObject group;
  group["hooks"] = JArray{JNode(entry)};
  JObject hooks;
  hooks["PreToolUse"] = JArray{JNode(group)};
  hooks["PostToolUse"] = JArray{JNode(group)};
  JObject doc;
  doc["hooks"] = std::move(hooks);
  auto out = onboard::EncodeSettings(JNode(std::move(doc)));
  return out ? *out : std::string();
}

onboard::LaneCoverage GrokBuildCoverage(std::string_view bytes) {
  onboard::LaneCoverage c;
  c.hook_user_owned = true;
  c.hook_note = std::string(kCoverageNote);
  JObject doc;
  if (!Blank(bytes)) {
    auto parsed = onboard::ParseSettingsObject(bytes);
    if (!parsed) {
      c.hook_events_missing = {"PreToolUse", "PostToolUse"};
      c.unreadable = parsed.error().Text();
      return c;
    }
    doc = std::move(*parsed);
  }
  const JObject* hooks = doc.contains("hooks") ? doc.at("hooks").Object() : nullptr;
  for (std::string_view event : {"PreToolUse", "PostToolUse"}) {
    bool covered = false;
    if (hooks != nullptr && hooks->contains(event) && hooks->find(event)->second.IsArray()) {
      for (const JNode& g : *hooks->find(event)->second.Array()) {
        if (!onboard::ClaudeHookInvokesTovraHook(JNode(JArray{g}))) continue;
        covered = true;
        if (event == "PreToolUse" && GroupCarriesVerdict(g)) c.hook_verdict = true;
      }
    }
    if (!covered) {
      c.hook_events_missing.emplace_back(event);
    } else if (event == "PreToolUse") {
      c.hook = true;
    }
  }
  return c;
}

onboard::OnboardResult WriteGrokBuildHooks(std::string_view home, std::string_view os, bool dry_run) {
  onboard::OnboardResult r;
  r.harness = "grok-build";
  r.path = GrokBuildHooksPath(home);
  if (!Detect(home)) return r;
  r.detected = true;
  if (!GrokBuildSupports(os)) {
    r.unlit = GrokBuildUnmeasuredNote(os);
    r.note = r.unlit;
    return r;
  }
  std::string old;
  if (!ReadSettings(r, old)) return r;
  const std::string wanted = GrokBuildRender(paths::TovraHookBinary());
  r.note = fmt::format(
      "tovra-hook --claude entry on PreToolUse, PostToolUse (no matcher, timeout {} s; a timeout fails OPEN on this "
      "harness) — a deny reads `Hook denied: <reason>` to the model",
      kTimeout);
  if (old == wanted) {
    r.lanes = GrokBuildCoverage(old);
    return r;
  }
  if (!Blank(old)) {
    auto doc = onboard::ParseSettingsObject(old);
    if (!doc || !TovraOnly(*doc)) {
      r.failed = true;
      r.note = fmt::format("{} holds hooks that are not Tovra's; left untouched (Tovra writes only its own file there)",
                           r.path);
      r.lanes = GrokBuildCoverage(old);
      return r;
    }
  }
  r.changed = true;
  r.lanes = GrokBuildCoverage(WriteChanged(r, old, wanted, dry_run));
  return r;
}

void RepairGrokBuildHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  onboard::OnboardResult r = WriteGrokBuildHooks(home, os, dry_run);
  if (!r.detected) {
    out << "  – repair-hooks: grok-build not installed (skipped)\n";
  } else if (!r.unlit.empty()) {
    out << fmt::format("  – repair-hooks: grok-build {} (nothing written)\n", r.unlit);
  } else if (r.failed) {
    out << fmt::format("  ✗ repair-hooks: grok-build {}\n", r.note);
  } else if (r.changed) {
    out << fmt::format("  ! repair-hooks: grok-build hook file rewritten{}\n      {}\n", dry_run ? " (dry-run)" : "",
                       r.path);
  } else {
    out << "  ✓ repair-hooks: grok-build hook file already carries a verdict (no change)\n";
  }
}

void RegisterGrokBuild(std::string_view os) {
  onboard::SetExpectedLanes("grok-build", GrokBuildSupports(os) ? onboard::LaneCoverage{.hook = true, .hook_verdict = true}
                                                                : onboard::LaneCoverage{});
  onboard::RemoveHookRepairer("grok-build");
  if (!GrokBuildSupports(os)) return;
  onboard::SetHookRepairer("grok-build", [word = std::string(os)](std::string_view home, bool dry_run,
                                                                   std::ostream& out) {
    RepairGrokBuildHooks(home, word, dry_run, out);
  });
}

}  // namespace tovra::shipwriters
