// Evaluation of one action against one decoded pack: the findings of every
// rule that fired, the strongest disposition among them, the pack's
// effective mode, serial and expiry. A pure function of its inputs: no clock
// of its own (now is a parameter), no files, never fails; any number of
// evaluations may run at once over one pack.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/context.h"
#include "internal/packwire/pack.h"
#include "internal/packwire/words.h"

namespace tovra::packwire {

using Time = std::chrono::system_clock::time_point;

// One fired rule. JSON keys: rule_id, family, title, disposition,
// matched_on always; reason, controls, origin, inherited, rule_mode when
// not empty.
struct Finding {
  std::string rule_id;
  std::string family;
  std::string title;
  Disposition disposition;  // after the word-level cap
  std::vector<std::string> matched_on;  // match tags, in matcher order
  std::string reason;
  std::vector<std::string> controls;
  std::string origin;
  bool inherited = false;
  Mode rule_mode;  // the rule's own mode, unchanged
  bool operator==(const Finding&) const = default;
};

// The outcome of one evaluation (named apart from tovra::Result, the
// error-or-value type every package header uses).
struct EvalResult {
  Disposition verdict{kDispositionFlagged};  // "flagged" also when nothing fired
  Mode mode{kModeShadow};                    // the pack's, normalised
  std::vector<Finding> findings;             // by rule id; equal ids keep rule order
  std::int64_t serial = 0;
  bool expired = false;  // not_after set and now strictly after it
  Time evaluated_at{};
};

struct EnforceGate {
  bool enforce = false;
  bool expired = false;
  // Enforce and not expired.
  bool Open() const { return enforce && !expired; }
};

EvalResult Evaluate(const Pack& pack, const Event& event, Time now);
// The same with the hosts of the action taken from the given source.
EvalResult Evaluate(const Pack& pack, const Event& event, Time now, const HostSource& hosts);

// The same over a context already built from the event (whose agent tier
// is given): for callers that judge many variants of one event.
EvalResult EvaluateContext(const Pack& pack, const MatchContext& ctx, std::string_view agent_tier, Time now);

// "enforce" exactly stays; anything else is "shadow".
Mode NormalizeMode(std::string_view mode);
bool Expired(const Pack& pack, Time now);

EnforceGate ResultGate(const EvalResult& result);
// An inherited finding is governed by its own mode; any other by the pack's.
EnforceGate FindingGate(const EvalResult& result, const Finding& finding);

// The rule id up to its first "." or ":" (the whole id when it has none or
// starts with one).
std::string Family(std::string_view rule_id);

// All fourteen matcher lists empty.
bool IsEmpty(const Match& match);

// The match tags of one rule against the context; empty when it does not
// match.
std::vector<std::string> MatchRule(const Match& match, const MatchContext& ctx);

bool AppliesToTier(const Rule& rule, std::string_view agent_tier);

// Under unreadable_args "record", a match that rests only on a dynamic
// argument has "command_words:dyn" replaced by
// "command_words:dyn-recorded:args_any".
std::vector<std::string> RecordUnreadableArgs(std::vector<std::string> tags, const Rule& rule,
                                              const MatchContext& ctx);
bool DynArgumentIsTheOnlyEscalation(std::span<const std::string> tags, const Match& match, const MatchContext& ctx);

std::string ReasonFor(std::span<const std::string> tags, const Rule& rule, const MatchContext& ctx);

// The single matchers, also used by the needle and the self-test.
// Both lower-cased; "*" any run of bytes, "?" one byte, no escapes.
bool GlobMatch(std::string_view glob, std::string_view text);
bool AnyGlob(std::span<const std::string> globs, std::string_view text);
// A non-empty needle, lower-cased, in the lower-cased haystack.
bool AnySubstr(std::span<const std::string> needles, std::string_view haystack_lc);
// A non-empty needle, unchanged, in the haystack.
bool AnyExactSubstr(std::span<const std::string> needles, std::string_view haystack);
// "~/", "$HOME/", "${HOME}/" (or with "\") replaced by the home.
std::string ExpandHome(std::string_view pattern, std::string_view home);
// The same, appended to out.
void ExpandHomeInto(std::string_view pattern, std::string_view home, std::string& out);
bool AnyPathPrefix(std::span<const std::string> patterns, std::span<const std::string> paths_lc,
                   std::string_view home_lc);
bool AnyPathSuffix(std::span<const std::string> patterns, std::span<const std::string> paths_lc,
                   std::string_view home_lc);
// The suffix (trimmed, one leading "." dropped, lower-cased) equals a host
// or ends it right after a ".".
bool AnyHostSuffix(std::span<const std::string> suffixes, std::span<const std::string> hosts_lc);
// A name without "/" is the last path element, one with "/" the whole path.
bool AnyExecBinary(std::span<const std::string> names, std::string_view exec_path, std::string_view exec_script);

}  // namespace tovra::packwire
