// Qwen Code: hook groups in <QWEN_HOME or ~/.qwen>/settings.json.
#include <ostream>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/shipwriters/registry.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {
namespace {

constexpr std::string_view kDeny = "Tool \"run_shell_command\" was not run";

std::string ConfigDir(std::string_view home) { return ConfigDirFromEnv("QWEN_HOME", home, ".qwen"); }

// The agent runs the entry with /bin/sh on this build's systems, so the
// PowerShell form (and its "shell" key) is neither written nor required.
bool EntryCarriesVerdict(const JObject& e) {
  if (!EntryReachesAsCommand(e) || !CommandKeepsStatus(onboard::TextOf(e, "command"))) return false;
  double t = 0;
  if (auto it = e.find("timeout"); it != e.end() && NumberValue(it->second, &t)) {
    return QwenCodeTimeoutSeconds(t) >= 2;
  }
  return true;
}

}  // namespace

double QwenCodeTimeoutSeconds(double timeout) { return timeout >= 1000 ? timeout / 1000 : timeout; }

const JsonMember& QwenCodeMember() {
  static const JsonMember m{
      .key = "qwen-code",
      .settings_path = [](std::string_view home) { return paths::Join({ConfigDir(home), "settings.json"}); },
      .detect =
          [](std::string_view home) { return onboard::DirExists(ConfigDir(home)) || FindProgram(home, {"qwen"}); },
      .absent_is_empty = true,
      .matcher = ".*",
      .flags = "--platform qwen-code --shape claude-compat --enforce",
      .timeout = 15,
      .group_carries_verdict = [](const JNode& g) { return SomeEntry(g, &EntryCarriesVerdict); },
      .onboard_note = fmt::format("tovra-hook ship-path entry on PreToolUse, PostToolUse (matcher {}, timeout {} s; a "
                                  "timeout fails OPEN on this harness) — a deny reads `{}` with Tovra's reason",
                                  textfmt::QuoteText(".*"), 15, kDeny),
      .remarks = {"QWEN_HOME pointed at a clean directory bypasses the user file",
                  "--bare, --safe-mode, QWEN_CODE_SIMPLE=1, QWEN_CODE_SAFE_MODE=1 or disableAllHooks turn every hook off",
                  fmt::format("a deny reads `{}` plus Tovra's reason", kDeny)},
  };
  return m;
}

OnboardResult OnboardQwenCode(std::string_view home, std::string_view os, bool dry_run) {
  return WriteJsonGroups(QwenCodeMember(), home, os, dry_run, false);
}

void RepairQwenCodeHooks(std::string_view home, std::string_view os, bool dry_run, std::ostream& out) {
  PrintRepairLine(out, "qwen-code", WriteJsonGroups(QwenCodeMember(), home, os, dry_run, true), dry_run);
}

}  // namespace tovra::shipwriters
