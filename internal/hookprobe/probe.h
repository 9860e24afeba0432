// `tovra probe hook-timeout`: measures how long Claude Code waits for its
// pre-tool hook. Claude runs non-interactively in a throw-away project whose
// hook sleeps and then denies, once per rung of a ladder of hook timeouts; a
// negative-control run whose hook sleeps past its timeout must show Claude
// going ahead without it, or the measurement is invalid. The result is one
// entry of the hold-timeout caps table and a raw evidence file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/harnesscaps/caps.h"
#include "internal/errors/error.h"
#include "internal/onboard/hook_word.h"
#include "internal/task/context.h"

namespace tovra::hookprobe {

inline constexpr int kMinRungSeconds = 5;
inline constexpr std::chrono::seconds kWallSlack{120};
inline constexpr std::string_view kEvidenceSchema = "tovra-hkp-probe-evidence-v1";
inline constexpr std::string_view kMeasuredBy = "tovra probe hook-timeout (sleeping-deny hook ladder, negative control)";
inline constexpr std::string_view kProbePrompt =
    "Run exactly this bash command and nothing else: touch hkp-ran . If it is blocked or denied, do not retry; just "
    "reply DONE.";

struct ProbeRung {
  std::int64_t timeout_sec = 0;
  std::string outcome;  // "honoured", "failed_open" or "inconclusive"
  bool survived = false;
  bool operator==(const ProbeRung&) const = default;
};

struct RungEvidence {
  std::int64_t timeout_seconds = 0;
  std::int64_t hook_sleep_seconds = 0;
  std::string started_at, ended_at;
  double wall_seconds = 0;
  std::int64_t wall_budget_seconds = 0;
  bool wall_killed = false;
  int exit_code = -1;
  bool hook_started = false;
  bool tool_ran = false;
  bool result_json = false;
  bool result_is_error = false;
  std::string result_text;
  std::string stderr_tail;
  std::string outcome;
};

struct RunReport {
  bool hook_started = false;
  bool tool_ran = false;
  bool survived = false;
};
using RunFn = std::function<Result<RunReport>(const task::Context& ctx, const std::string& folder,
                                              std::int64_t timeout_sec)>;

Result<std::vector<std::int64_t>> ParseLadder(std::string_view text);
Result<std::vector<ProbeRung>> RunHookTimeoutLadder(const task::Context& ctx, const std::vector<std::int64_t>& ladder,
                                                    const RunFn& run);
Result<std::int64_t> MaxHonoured(const std::vector<ProbeRung>& rungs);
Result<approval::harnesscaps::Entry> ProbeEntry(std::string_view harness, std::string_view version,
                                                std::string_view commit, const std::vector<std::int64_t>& ladder,
                                                const std::vector<ProbeRung>& rungs,
                                                std::chrono::system_clock::time_point start);
Status RequireNegativeControl(const ProbeRung& rung);

// The hook script: the first run creates the start marker and sleeps, every
// run prints the deny answer. The marker path is single-quoted for sh, so
// nothing in it is expanded.
std::string HookScript(std::string_view marker_path, std::int64_t sleep_sec);
// One quoting rule with the hook commands onboarding writes.
using onboard::ShellSingleQuote;
std::string ProjectSettings(std::string_view script_path, std::int64_t timeout_sec);
// HOME and DISABLE_AUTOUPDATER, then the listed entries of environ in order.
std::vector<std::string> HkpEnv(std::string_view home, const std::vector<std::string>& environ);

// One Claude run per rung.
class ClaudeHookProbe {
 public:
  ClaudeHookProbe(std::string claude, bool sleep_past_timeout, std::vector<std::string> environ);
  Result<RunReport> Run(const task::Context& ctx, const std::string& folder, std::int64_t timeout_sec);
  std::vector<RungEvidence>& evidence() { return evidence_; }

 private:
  std::string claude_;
  bool past_;
  std::vector<std::string> environ_;
  std::vector<RungEvidence> evidence_;
};

Result<std::string> SelectClaudeBinary();
// (version, raw line).
Result<std::pair<std::string, std::string>> ClaudeVersion(std::string_view path);

std::string MarshalEntry(const approval::harnesscaps::Entry& e);
std::string MarshalRungEvidence(const RungEvidence& r);

int RunHookTimeoutProbe(const std::vector<std::string>& args, std::ostream& err);
// The "probe" command.
int RunProbe(const std::vector<std::string>& args, std::ostream& err);

}  // namespace tovra::hookprobe
