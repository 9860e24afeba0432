// Letta Code: hook groups in ~/.letta/settings.json, timeouts in milliseconds.
#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kDeny = "Tool execution blocked by hook";

bool EntryCarriesVerdict(const JObject& e) {
  if (!EntryReachesAsCommand(e) || !CommandKeepsStatus(onboard::TextOf(e, "command"))) return false;
  auto it = e.find("timeout");
  if (it == e.end()) return true;
  double t = 0;
  return NumberValue(it->second, &t) && t >= 1000;
}

std::vector<std::string> NvmVersions(std::string_view home) {
  std::vector<std::string> out;
  std::string pattern = paths::Join({home, ".nvm/versions/node/*"});
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string LettaNpmInstall(std::string_view home) {
  std::vector<std::string> prefixes;
  for (const char* var : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') prefixes.emplace_back(v);
  }
  prefixes.emplace_back("/usr/local");
  prefixes.emplace_back("/opt/homebrew");
  if (!home.empty()) {
    for (std::string_view rel :
         {".npm-global", ".local", ".volta/tools/image/packages", ".bun/install/global"}) {
      prefixes.push_back(paths::Join({home, rel}));
    }
    for (std::string& v : NvmVersions(home)) prefixes.push_back(std::move(v));
  }
  for (const std::string& prefix : prefixes) {
    for (std::string_view rel :
         {"lib/node_modules/@letta-ai/letta-code", "node_modules/@letta-ai/letta-code", "@letta-ai/letta-code"}) {
      std::string dir = paths::Join({prefix, rel});
      if (onboard::FileExists(paths::Join({dir, "package.json"}))) return dir;
    }
  }
  return {};
}

const JsonMember& LettaMember() {
  static const JsonMember m{
      .key = "letta-code",
      .settings_path = [](std::string_view home) { return paths::Join({home, ".letta", "settings.json"}); },
      .detect = [](std::string_view home) { return FindProgram(home, {"letta"}) || !LettaNpmInstall(home).empty(); },
      .absent_is_empty = true,
      .matcher = "*",
      .flags = "--platform letta-code --shape exit2 --enforce",
      .timeout = 15000,
      .group_carries_verdict = [](const JNode& g) { return SomeEntry(g, &EntryCarriesVerdict); },
      .onboard_note = fmt::format("tovra-hook ship-path entry on PreToolUse, PostToolUse (matcher {}, timeout {} ms) — "
                                  "a deny reads {} with Tovra's reason",
                                  textfmt::QuoteText("*"), 15000, textfmt::QuoteText(kDeny)),
      .remarks = {"any layer may set hooks.disabled: true (a user-file false does not override a project-file true)",
                  fmt::format("a deny reads {} plus Tovra's reason", textfmt::QuoteText(kDeny))},
      .hooks_can_be_disabled = true,
  };
  return m;
}

OnboardResult OnboardLettaCode(std::string_view home, std::string_view os, bool dry_run) {
  return WriteJsonGroups(LettaMember(), home, os, dry_run, false);
}

void RepairLettaCodeHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, "letta-code", WriteJsonGroups(LettaMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
