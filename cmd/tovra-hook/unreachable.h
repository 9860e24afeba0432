// What a call that waits for a verdict does when the daemon cannot answer
// (fail open, or refuse under --on-unreachable deny), and the record of
// every call that went without an evaluation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

// The cause error of a verdict that `Understood` rejects.
inline constexpr Sentinel kErrVerdictNotUnderstood{"verdict not understood"};
// The cause error of a self-deadline that passed before dialling.
inline constexpr Sentinel kErrSelfDeadlinePassed{"self-deadline passed before the daemon was dialled"};

// The longest --deadline accepted.
inline constexpr std::chrono::seconds kMaxSelfDeadline{600};

struct UnreachablePolicy {
  bool deny = false;
  std::chrono::nanoseconds deadline{0};
  std::chrono::steady_clock::time_point at{};
  // How long standard input is read, counted from start, and when that
  // ends: the self-deadline under deny; under allow the --deadline given
  // (when valid) or the platform's default. An agent that never closes the
  // hook's input must not hold the call for ever under either policy.
  std::chrono::nanoseconds input_deadline{0};
  std::chrono::steady_clock::time_point input_at = std::chrono::steady_clock::time_point::max();

  // A waiting call under the deny policy: the self-deadline and the refusal
  // apply to it.
  bool Governs(bool waits) const { return waits && deny; }
};

using WarnFn = std::function<void(std::string)>;

// Built from the --on-unreachable and --deadline values. Anything but
// allow/deny is deny with a warning; a bad deadline falls back to the
// platform's default with a warning; under allow the deadline bounds only
// the input read, and a bad one falls back without a warning.
UnreachablePolicy NewUnreachablePolicy(std::string_view on_unreachable, std::string_view deadline,
                                       std::string_view platform, std::chrono::steady_clock::time_point start,
                                       const WarnFn& warn);

// The outcome of one exchange with the daemon.
struct SendOutcome {
  hookwire::Verdict verdict = hookwire::Allow();
  std::string spool_reason;          // empty, "refused_frame", "dead_socket" or "expiry"
  std::optional<Error> reported;     // what the path prints
  std::optional<Error> cause;        // what the policy classifies
};

// The cause text of a refusal, or empty when the call is not refused.
std::string UnreachableCause(const UnreachablePolicy& policy, const SendOutcome& outcome);

// "expiry" for a time-out anywhere in the chain, else "refused_frame".
std::string UnevaluatedVerdictReason(const Error& read_error);

// Appends one spool row for this process now; never fails and never throws.
void RecordUnevaluated(std::string_view reason, std::string_view platform);

// The refusal cause of a governed call whose input did not end in time.
std::string InputDeadlineCause(const UnreachablePolicy& policy);
// The note on standard error when the input did not end in time.
std::string InputDeadlineNote(const UnreachablePolicy& policy, std::size_t arrived);

}  // namespace tovra::hook
