// CodeBuddy: hook groups in <CODEBUDDY_CONFIG_DIR or ~/.codebuddy>/settings.json.
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kDeny = "Error: tovra: BLOCKED";

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("CODEBUDDY_CONFIG_DIR", home, ".codebuddy"); }

bool GroupCarriesVerdict(const JNode& group) {
  return SomeEntry(group, [](const JObject& e) {
    return EntryReachesAsCommand(e) && CommandKeepsStatus(onboard::TextOf(e, "command"));
  });
}

}  // namespace

const JsonMember& CodebuddyMember() {
  static const JsonMember m{
      .key = "codebuddy",
      .settings_path = [](std::string_view home) { return paths::Join({ConfigDir(home), "settings.json"}); },
      .detect =
          [](std::string_view home) {
            return onboard::DirExists(ConfigDir(home)) || FindProgram(home, {"codebuddy", "codebuddy-code"});
          },
      .absent_is_empty = true,
      .matcher = ".*",
      .flags = "--platform codebuddy --shape claude-compat --enforce",
      .timeout = 15,
      .group_carries_verdict = &GroupCarriesVerdict,
      .onboard_note = fmt::format("tovra-hook ship-path entry on PreToolUse, PostToolUse (matcher {}, timeout {} s; a "
                                  "timeout BLOCKS on this harness) — a deny reads {} with Tovra's reason",
                                  textfmt::QuoteText(".*"), 15, textfmt::QuoteText(kDeny)),
      .remarks = {"timeout fails CLOSED (15s): a PreToolUse timeout or spawn error blocks the tool",
                  "CODEBUDDY_CONFIG_DIR pointed at a clean directory bypasses the user file",
                  fmt::format("a deny reads {} plus Tovra's reason", textfmt::QuoteText(kDeny))},
  };
  return m;
}

OnboardResult OnboardCodebuddy(std::string_view home, std::string_view os, bool dry_run) {
  return WriteJsonGroups(CodebuddyMember(), home, os, dry_run, false);
}

void RepairCodebuddyHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, "codebuddy", WriteJsonGroups(CodebuddyMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
