#include "cmd/tovra-hook/unreachable.h"

#include <unistd.h>

#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/sanitize.h"
#include "internal/hookspool/append.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/json/errors.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/address.h"
#include "pkg/hookwire/frame.h"
#include "pkg/hookwire/stream.h"

namespace tovra::hook {

namespace {

bool EnforcingDenyOrAsk(const hookwire::Verdict& v) { return v.ShouldBlock() || v.ShouldAsk(); }

}  // namespace

UnreachablePolicy NewUnreachablePolicy(std::string_view on_unreachable, std::string_view deadline,
                                       std::string_view platform, std::chrono::steady_clock::time_point start,
                                       const WarnFn& warn) {
  const std::string mode = textfmt::LowerASCII(textfmt::TrimSpace(on_unreachable));
  const bool allow = mode.empty() || mode == "allow";
  if (!allow && mode != "deny" && warn) {
    warn(fmt::format("--on-unreachable {} is not allow|deny; treating it as deny", textfmt::QuoteText(on_unreachable)));
  }
  std::chrono::nanoseconds d = hookwire::SidecarDeadline(platform);
  const std::string_view text = textfmt::TrimSpace(deadline);
  if (!text.empty()) {
    auto parsed = textfmt::ParseDuration(text);
    if (!parsed || *parsed <= std::chrono::nanoseconds::zero() || *parsed > kMaxSelfDeadline) {
      if (!allow && warn) {
        warn(fmt::format("--deadline {} is not a duration in (0, {}]; using {}", textfmt::QuoteText(deadline),
                         textfmt::FormatDuration(kMaxSelfDeadline), textfmt::FormatDuration(d)));
      }
    } else {
      d = *parsed;
    }
  }
  UnreachablePolicy p;
  p.input_deadline = d;
  p.input_at = start + d;
  if (allow) return p;
  p.deny = true;
  p.deadline = d;
  p.at = start + d;
  return p;
}

std::string UnreachableCause(const UnreachablePolicy& policy, const SendOutcome& outcome) {
  const std::string no_verdict =
      fmt::format("no verdict within the {} self-deadline", textfmt::FormatDuration(policy.deadline));
  if (!outcome.spool_reason.empty()) {
    if (outcome.cause) {
      const Error& e = *outcome.cause;
      if (Is(e, kErrVerdictNotUnderstood)) return "verdict not understood";
      if (Is(e, kErrSelfDeadlinePassed)) return no_verdict;
      if (IsTimeout(e)) return no_verdict;
      if (Is(e, hookwire::kErrNoVerdictFrame)) return "connection closed before a verdict";
      if (Is(e, hookwire::kErrUnexpectedEOF) || Is(e, hookwire::kErrEOF)) return "connection closed mid-verdict";
      if (Is(e, hookwire::kErrBadVerdictFrameLength)) return "oversized or empty verdict frame";
      if (As<json::SyntaxError>(e) != nullptr || As<json::TypeError>(e) != nullptr) return "malformed verdict";
      if (IsNotExist(e)) return "hook socket missing";
      if (Is(e, std::errc::connection_refused)) return "connection refused";
    }
    if (outcome.spool_reason == "dead_socket") return "hook socket unusable";
    if (outcome.spool_reason == "expiry") return no_verdict;
    return "frame not evaluated";
  }
  if (EnforcingDenyOrAsk(outcome.verdict)) return {};
  const std::string internal = hookwire::InternalFailureReason(outcome.verdict);
  if (!internal.empty()) return "daemon internal failure (" + internal + ")";
  return {};
}

std::string UnevaluatedVerdictReason(const Error& read_error) {
  return IsTimeout(read_error) ? "expiry" : "refused_frame";
}

void RecordUnevaluated(std::string_view reason, std::string_view platform) {
  try {
    // Named for the effective user's account, as the drain expects of a
    // file that user owns; never for a name from the environment.
    (void)hookspool::AppendAs(hookspool::Dir(), hookspool::FileBase(CurrentUser()), std::chrono::system_clock::now(),
                              reason, platform, static_cast<std::int64_t>(::getpid()));
  } catch (...) {
    // Recording never changes what the agent sees.
  }
}

std::string InputDeadlineCause(const UnreachablePolicy& policy) {
  return fmt::format("hook input not complete within the {} self-deadline",
                     textfmt::FormatDuration(policy.input_deadline));
}

std::string InputDeadlineNote(const UnreachablePolicy& policy, std::size_t arrived) {
  return fmt::format("no end of input within the {} deadline ({} bytes arrived)",
                     textfmt::FormatDuration(policy.input_deadline), arrived);
}

}  // namespace tovra::hook
