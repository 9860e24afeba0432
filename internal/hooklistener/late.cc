#include "internal/hooklistener/late.h"

#include "internal/hooklistener/validate.h"
#include "internal/hooklog/hooklog.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hooklistener {

LateCounts LateVerdicts::Get(Class c) const {
  return {c_[c].awaited.load(std::memory_order_relaxed), c_[c].late.load(std::memory_order_relaxed)};
}

LateVerdicts::Class LateVerdicts::ClassOf(std::string_view decision) {
  if (decision == hookwire::kDecisionAsk) return kAsk;
  if (decision == hookwire::kDecisionDeny) return kDeny;
  return kAllow;
}

std::string_view LateVerdicts::Name(Class c) {
  switch (c) {
    case kAsk:
      return "ask";
    case kDeny:
      return "deny";
    default:
      return "allow";
  }
}

void LateVerdicts::RecordWrite(const std::optional<Error>& write_err, std::chrono::nanoseconds elapsed,
                               const hookwire::Event& evt, const hookwire::Verdict& sent) {
  if (!HookAwaitsVerdict(evt)) return;
  const Class c = ClassOf(sent.decision);
  c_[c].awaited.fetch_add(1, std::memory_order_relaxed);
  const bool failed = write_err.has_value() && !Is(*write_err, hookwire::kErrVerdictTruncated);
  if (!failed && elapsed <= kLateThreshold) return;
  c_[c].late.fetch_add(1, std::memory_order_relaxed);
  if (c == kAllow) return;
  log::Warn(
      "hook verdict late: tool={} platform={} decision={} mode={} elapsed_ms={} write_failed={} \u2014 the hook "
      "allowed without it (its budget is {})",
      hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform), Name(c), hooklog::LogSafe(sent.mode),
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), failed,
      textfmt::FormatDuration(kLateThreshold));
}

}  // namespace tovra::hooklistener
