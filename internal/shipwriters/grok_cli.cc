// Grok CLI: hook groups in ~/.grok/user-settings.json; only the bash tool's
// PreToolUse reads the verdict, and the matcher is compared exactly.
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/rootread/rootread.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kDeny = "[Hook blocked]";

std::string SettingsPath(std::string_view home) { return paths::Join({home, ".grok", "user-settings.json"}); }

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool EntryCarriesVerdict(const JObject& e) {
  if (!EntryReachesAsCommand(e)) return false;
  std::string effective = GrokCLIEffectiveCommand(onboard::TextOf(e, "command"));
  for (std::string_view need : {"tovra-hook", "--enforce", "--shape exit2"}) {
    if (effective.find(need) == std::string::npos) return false;
  }
  if (effective.find("--claude") != std::string::npos) return false;
  std::string_view rest = effective;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t b = line.find_first_not_of(" \t\r");
    if (b != std::string_view::npos) {
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      if (SwallowsStatus(line)) return false;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  double t = 0;
  if (auto it = e.find("timeout"); it != e.end() && NumberValue(it->second, &t)) return t >= 2;
  return true;
}

bool GroupCarriesVerdict(const JNode& group) {
  const JObject* g = group.Object();
  if (g == nullptr || onboard::TextOf(*g, "matcher") != "bash") return false;
  auto it = g->find("matcher");
  if (!it->second.IsString()) return false;
  return SomeEntry(group, &EntryCarriesVerdict);
}

}  // namespace

std::string GrokCLIEffectiveCommand(std::string_view command) {
  std::vector<std::string_view> words = Words(command);
  if (words.size() != 2 || words[0] != "sh") return std::string(command);
  std::string_view script = words[1];
  while (!script.empty() && (script.front() == '\'' || script.front() == '"')) script.remove_prefix(1);
  while (!script.empty() && (script.back() == '\'' || script.back() == '"')) script.remove_suffix(1);
  if (!onboard::FileExists(script)) return std::string(command);
  auto text = rootread::Path(script, 65536);
  return text ? *text : std::string(command);
}

const JsonMember& GrokCLIMember() {
  static const JsonMember m{
      .key = "grok-cli",
      .settings_path = &SettingsPath,
      .detect = [](std::string_view home) { return onboard::FileExists(SettingsPath(home)); },
      .absent_is_empty = false,
      .matcher = "bash",
      .flags = "--platform grok-cli --shape exit2 --enforce",
      .timeout = 15,
      .group_carries_verdict = &GroupCarriesVerdict,
      .onboard_note = fmt::format("tovra-hook ship-path entry on PreToolUse, PostToolUse (matcher {} — exact match, not "
                                  "a regex — timeout {} s; a timeout fails OPEN on this harness) — a deny reads {} "
                                  "with Tovra's reason",
                                  textfmt::QuoteText("bash"), 15, textfmt::QuoteText(kDeny)),
      .remarks = {"the agent's own write_file/edit_file tools are not hooked and can remove the hook from "
                  "~/.grok/user-settings.json (manifest, not measured)",
                  "only the bash tool's PreToolUse reads the verdict: rules naming Read, Write or Edit match nothing "
                  "on this harness",
                  fmt::format("a deny reads {} plus Tovra's reason", textfmt::QuoteText(kDeny))},
  };
  return m;
}

OnboardResult OnboardGrokCLI(std::string_view home, std::string_view os, bool dry_run) {
  return WriteJsonGroups(GrokCLIMember(), home, os, dry_run, false);
}

void RepairGrokCLIHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, "grok-cli", WriteJsonGroups(GrokCLIMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
