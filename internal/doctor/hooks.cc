#include "internal/doctor/hooks.h"

#include <fmt/format.h>

#include "internal/onboard/claude_writer.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/onboard/dropin.h"
#include "internal/onboard/dropin_probe.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::doctor {
namespace {

constexpr std::int64_t kSettingsCap = 8 << 20;

DoctorCheck NoHome(std::string name, std::string remedy) {
  return {std::move(name), Severity::kWarn, "unknown", "cannot resolve HOME, so the harness config cannot be read",
          std::move(remedy)};
}

}  // namespace

DoctorCheck CheckHookEnforceable(const std::string& home) {
  const std::string name = "hook-enforceable";
  if (home.empty()) return NoHome(name, "Run `tovra doctor` as the logged-in user, not from the daemon context");
  bool found_claude = false;
  bool wired = false;
  const std::string claude = paths::Join({home, ".claude", "settings.json"});
  if (auto bytes = safeopen::ReadFileNoFollow(claude, kSettingsCap)) {
    found_claude = true;
    const onboard::LaneCoverage cov = onboard::ClaudeCoverage(*bytes);
    if (cov.hook && !cov.hook_enforceable) {
      return {name, Severity::kWarn, "verdict-discarded",
              fmt::format("PreToolUse in {} reaches tovra-hook but DISCARDS its verdict (stdout redirected, a "
                          "swallowed exit code, or no --enforce) \u2014 capture works, enforcement cannot",
                          claude),
              "tovra onboard --repair-hooks"};
    }
    wired = cov.hook && cov.hook_enforceable;
  }
  const std::string cursor = paths::Join({home, ".cursor", "hooks.json"});
  const onboard::LaneCoverage cur = onboard::CursorCoverage(onboard::ReadOrEmptyJSON(cursor));
  if (cur.hook && !cur.hook_enforceable) {
    return {name, Severity::kWarn, "verdict-discarded",
            fmt::format("preToolUse in {} reaches tovra-hook but its STDOUT \u2014 Cursor's only verdict channel "
                        "\u2014 is redirected, piped, or captured, so a deny never reaches the harness",
                        cursor),
            "tovra onboard --repair-hooks"};
  }
  if (cur.hook && cur.hook_enforceable) wired = true;
  if (!cur.hook && !found_claude) {
    return {name, Severity::kOK, "n/a", fmt::format("no Claude Code or Cursor hook config under {}", home), ""};
  }
  if (!wired) {
    return {name, Severity::kWarn, "unwired",
            "PreToolUse does not reach tovra-hook \u2014 no declared intent, and nothing can be refused",
            "tovra onboard"};
  }
  return {name, Severity::kOK, "ok", "PreToolUse can carry a refusal", ""};
}

DoctorCheck CheckHookLanesWired(const std::string& home) {
  const std::string name = "hook-lanes";
  if (home.empty()) return NoHome(name, "");
  auto bytes = safeopen::ReadFileNoFollow(paths::Join({home, ".claude", "settings.json"}), kSettingsCap);
  if (!bytes) return {name, Severity::kOK, "n/a", "no ~/.claude/settings.json", ""};
  const onboard::LaneCoverage cov = onboard::ClaudeCoverage(*bytes);
  if (!cov.hook) return {name, Severity::kOK, "n/a", "no tovra-hook wiring to assess (see hook-enforceable)", ""};
  if (!cov.hook_events_missing.empty()) {
    return {name, Severity::kWarn, "lanes-missing",
            fmt::format("{} of {} registered hook events do not reach tovra-hook ({}) \u2014 those lanes are dark, and "
                        "self-heal skips a harness it believes is covered",
                        cov.hook_events_missing.size(), kRegisteredHookEvents,
                        fmt::join(cov.hook_events_missing, ", ")),
            "tovra onboard"};
  }
  return {name, Severity::kOK, "ok", fmt::format("all {} registered hook events reach tovra-hook", kRegisteredHookEvents),
          ""};
}

DoctorCheck HookProfilesDoctorVerdict(const std::vector<onboard::ProfileHookCoverage>& records, bool machine_wide,
                                      const std::string& profiles_root) {
  const std::string name = "hook-profiles";
  int not_inspected = 0, running = 0, covered = 0, unreadable = 0;
  std::vector<std::string> entries;
  for (const auto& r : records) {
    if (r.state == "no_agent") continue;
    if (r.state == "no_access") {
      ++not_inspected;
      continue;
    }
    ++running;
    if (r.state == "covered") {
      ++covered;
      continue;
    }
    if (r.state == "unreadable" && !r.error.empty()) {
      entries.push_back(fmt::format("{} ({}: {})", r.user, r.state, r.error));
    } else {
      entries.push_back(fmt::format("{} ({})", r.user, r.state));
    }
    if (r.state == "unreadable") ++unreadable;
  }
  if (machine_wide) {
    return {name, Severity::kOK, "machine-wide",
            "the system-wide Claude Code drop-in registers tovra-hook for every user, so per-profile onboarding is "
            "not required on this host",
            ""};
  }
  DoctorCheck c;
  c.name = name;
  if (running > 0 && !entries.empty()) {
    c.sev = Severity::kWarn;
    c.value = fmt::format("{}-uncovered", entries.size());
    c.message = fmt::format(
        "{} of {} profile(s) that run Claude Code do NOT reach tovra-hook: {} \u2014 enforcement is registered per "
        "profile, so those accounts are ungoverned",
        entries.size(), running, fmt::join(entries, ", "));
    if (unreadable > 0) {
      c.message += fmt::format(
          " ({} of them UNREADABLE rather than confirmed unhooked \u2014 a permission error needs an administrator "
          "probe, a decode error needs the file re-saved as UTF-8)",
          unreadable);
    }
    c.remedy = "log in as each account listed and run `tovra onboard`";
  } else if (running > 0) {
    c.value = "ok";
    c.message = fmt::format(
        "{} of {} profile(s) that run Claude Code reach tovra-hook \u2014 but this host has NO machine-wide drop-in, "
        "so a NEW account will be unhooked until `tovra onboard` runs as that user",
        covered, running);
  } else {
    c.value = "n/a";
    c.message = fmt::format(
        "no user profile under {} has a ~/.claude, so there is no per-profile coverage to assess", profiles_root);
  }
  if (not_inspected > 0) {
    c.message += fmt::format(
        " \u2014 plus {} home(s) this probe was not permitted to inspect (permission denied before ~/.claude could "
        "even be seen; NOT counted as coverage gaps because there is no evidence those accounts run an agent). "
        "Re-run privileged for a complete answer.",
        not_inspected);
  }
  return c;
}

DoctorCheck CheckHookProfiles() {
  const onboard::ManagedDropInStatus drop = onboard::ProbeClaudeManagedDropIn(
      paths::ClaudeCodeManagedSettingsDir(), onboard::kLocalOTLPEndpoint, onboard::ManagedDropInCAPath());
  const auto records = onboard::ScanProfileHookCoverage(onboard::UserProfileHomes(), drop.Delivered());
  return HookProfilesDoctorVerdict(records, drop.Delivered(), paths::UserProfilesRoot());
}

}  // namespace tovra::doctor
