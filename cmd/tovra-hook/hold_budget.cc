#include "cmd/tovra-hook/hold_budget.h"

#include <cstdlib>

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/hold_claude_check.h"
#include "cmd/tovra-hook/hold_codex_check.h"
#include "cmd/tovra-hook/sanitize.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

MonoTime HoldConfig::Deadline() const { return start.value_or(MonoTime{}) + std::chrono::seconds(budget_sec); }

std::int64_t HoldConfig::BudgetMSAt(MonoTime now) const {
  if (!Enabled()) return 0;
  const auto left = Deadline() - now - std::chrono::seconds(1);
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

HoldConfig NewHoldConfig(DiagBuffer& diag, std::int64_t budget_sec, MonoTime start) {
  if (budget_sec <= 0) return {};
  if (budget_sec > kMaxHoldBudgetSec) {
    diag.Addf("hold_refused_bad_budget: --hold-budget={} exceeds {} s", budget_sec, kMaxHoldBudgetSec);
    return {};
  }
  HoldConfig c;
  c.budget_sec = budget_sec;
  c.start = start;
  return c;
}

HoldAdvertiseEnv DefaultHoldAdvertiseEnv(std::string goos) {
  HoldAdvertiseEnv env;
  env.goos = std::move(goos);
  env.home = OsUserHome();
  env.project_dir = Env("CLAUDE_PROJECT_DIR");
  env.read = ReadHoldSettingsFile;
  env.list_dir = OsListDirNames;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.codex_home = Env("CODEX_HOME");
  env.owner = CodexFileOwnerImpl;
  env.claude_owner = OsFileOwner;
  return env;
}

void RefuseUnfinishedHoldCheck(DiagBuffer& diag, const std::optional<std::string>& failed,
                               std::chrono::nanoseconds time_box) {
  if (failed) {
    diag.Addf("hold_refused_unsafe_config: {}: the hold check failed: {}", "hold_check_failed", *failed);
    return;
  }
  diag.Addf("hold_refused_unsafe_config: {}: the hold check did not finish in {}", "hold_check_timed_out",
            textfmt::FormatDuration(time_box));
}

void AdvertiseHoldBudget(DiagBuffer& diag, hookwire::Event& event, std::string_view hook_event_name, bool enforce,
                         const HoldConfig& config, const HoldAdvertiseEnv& env, std::chrono::nanoseconds time_box) {
  event.hold_budget_ms = 0;
  if (!config.Enabled()) return;
  if (!enforce || hook_event_name != "PreToolUse" || event.phase != "pre" || event.kind == "narrative" ||
      textfmt::TrimSpace(event.tool_name).empty()) {
    return;
  }
  const std::int64_t budget = config.budget_sec;
  if (event.platform == "codex") {
    CodexHoldEnv cenv{env.goos, env.home, event.cwd, env.codex_home, event.transcript_path, env.read, env.owner};
    auto run = RunHoldCheck<CodexCheckResult>([cenv, budget] { return CheckCodexHoldConfig(budget, cenv); }, time_box);
    if (!run.finished) {
      RefuseUnfinishedHoldCheck(diag, run.failed, time_box);
      return;
    }
    if (!run.result.ok) {
      diag.Addf("hold_refused_unsafe_config: {}: {}", run.result.reason, run.result.why);
      return;
    }
    diag.Addf("codex_permission_mode: {}", textfmt::QuoteText(event.permission_mode));
  } else {
    const ClaudeSettingsTiers tiers = ClaudeSettingsPaths(env.goos, env.home, event.cwd, env.project_dir);
    auto run = RunHoldCheck<CheckResult>(
        [tiers, read = env.read, list = env.list_dir, owner = env.claude_owner, budget] {
          return CheckHoldConfig(tiers, read, list, owner, budget);
        },
        time_box);
    if (!run.finished) {
      RefuseUnfinishedHoldCheck(diag, run.failed, time_box);
      return;
    }
    if (!run.result.ok) {
      diag.Addf("hold_refused_unsafe_config: {}", run.result.why);
      return;
    }
  }
  const MonoTime now = env.now ? env.now() : std::chrono::steady_clock::now();
  event.hold_budget_ms = config.BudgetMSAt(now);
}

}  // namespace tovra::hook
