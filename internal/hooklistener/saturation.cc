#include "internal/hooklistener/saturation.h"

#include <fmt/format.h>

#include "internal/textfmt/duration.h"

namespace tovra::hooklistener {



void HookSaturation::BeginWait(clock::Time now) {
  std::lock_guard lock(mu_);
  const bool continues = run_start_ && last_wait_end_ && now.mono - last_wait_end_->mono <= kSaturationGap;
  if (!continues && waiting_ == 0) run_start_ = now;
  ++waiting_;
}

void HookSaturation::EndWait(clock::Time now) {
  std::lock_guard lock(mu_);
  if (waiting_ > 0) --waiting_;
  last_wait_end_ = now;
}

void HookSaturation::Stop() {
  std::lock_guard lock(mu_);
  run_start_.reset();
  waiting_ = 0;
  last_wait_end_.reset();
}

std::optional<clock::Time> HookSaturation::SinceLocked(clock::Time now) const {
  if (!run_start_) return std::nullopt;
  if (waiting_ > 0 || (last_wait_end_ && now.mono - last_wait_end_->mono <= kSaturationGap)) return run_start_;
  return std::nullopt;
}

std::optional<std::pair<clock::Time, clock::Time>> HookSaturation::SinceNow() {
  std::lock_guard lock(mu_);
  const clock::Time now = clk_.Now();
  std::optional<clock::Time> since = SinceLocked(now);
  if (!since) return std::nullopt;
  return std::make_pair(*since, now);
}

std::optional<LaneIssue> HookSaturation::IssueFor(const std::optional<std::pair<clock::Time, clock::Time>>& run) {
  if (!run) return std::nullopt;
  const std::chrono::nanoseconds length = run->second.mono - run->first.mono;
  if (length <= kSaturationIssueAfter) return std::nullopt;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(length);
  LaneIssue issue;
  issue.severity = "error";
  issue.category = "agent_hook";
  issue.since = run->first.wall;
  issue.duration_seconds = whole.count();
  issue.message = fmt::format(
      "agent_hook: the hook accept loop has waited for a free handler slot (all {} held), with gaps under {}, for "
      "{}: the kernel refuses hook connections past its backlog, and tovra-hook fails open",
      kHookSlots, textfmt::FormatDuration(kSaturationGap), textfmt::FormatDuration(whole));
  return issue;
}

}  // namespace tovra::hooklistener
