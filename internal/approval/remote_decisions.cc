// The decision side of the remote approval surface: the poll loop, the
// hand-over to the broker and the verifier adapter.
#include <fmt/format.h>

#include "internal/approval/remote_surface.h"
#include "internal/crypto/hex.h"
#include "internal/log/log.h"
#include "internal/task/loop.h"

namespace tovra::approval {

TimePoint MonoClock::At(TimePoint t) {
  std::lock_guard lock(mu_);
  if (t < last_) return last_;
  last_ = t;
  return t;
}

Result<RemoteVerdict> RemoteVerifierAdapter::VerifyDecision(std::string_view raw, const RemoteBinding& b,
                                                            TimePoint now) {
  const TimePoint at = clock_.At(now);
  const remotedecision::Binding rb{ids_.org_id, ids_.workload_id, ids_.run_id, b.request_id, b.hold_id,
                                   b.digest,    b.pack_hash,      b.expires_at, b.challenge};
  auto v = v_->Verify(raw, at, rb);
  if (!v) return Fail(v.error());
  return RemoteVerdict{v->verdict == "allow" ? "allow" : "deny", v->approver, v->guidance, v->sig};
}

remotedecision::KeySource PackDecisionKey(PackInfo pack) {
  return [pack = std::move(pack)]() -> std::optional<std::string> {
    if (!pack) return std::nullopt;
    const std::string text = pack().second;
    if (text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    auto key = crypto::Base64Decode(text);
    if (!key || key->size() != 32) return std::nullopt;
    return *key;
  };
}

bool SleepCtx(const task::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return task::SleepFor(ctx, d).has_value();
}

std::chrono::nanoseconds RemoteSurface::Backoff(int failures) const {
  std::chrono::nanoseconds d = backoff_min_;
  for (int i = 1; i < failures && d < backoff_max_; ++i) d *= 2;
  return std::min(d, backoff_max_);
}

void RemoteSurface::Run(const task::Context& ctx) {
  int failures = 0;
  while (!ctx.Done()) {
    const auto start = std::chrono::steady_clock::now();
    auto docs = o_.api->PollDecisions(ctx, o_.ids.run_id, 25);
    if (!docs) {
      if (ctx.Done()) return;
      ++failures;
      if (!o_.sleep(ctx, Backoff(failures))) return;
      continue;
    }
    for (const std::string& d : *docs) Handle(d);
    if (!o_.sleep(ctx, min_spacing_ - (std::chrono::steady_clock::now() - start))) return;
    failures = 0;
  }
}

void RemoteSurface::Handle(std::string_view raw) {
  auto routing = remotedecision::PeekRouting(raw);
  std::string request_id;
  if (routing) {
    std::lock_guard lock(mu_);
    if (auto it = by_hold_.find(routing->hold_id); it != by_hold_.end()) request_id = it->second;
  }
  if (request_id.empty()) {
    ignored_++;
    return;
  }
  const std::string action = routing->verdict == "allow" ? "allow" : "deny";
  Approver approver;
  approver.kind = std::string(kSurfaceRemote);
  approver.remote = std::string(raw);
  auto st = broker_.Decide(request_id, action, "", std::nullopt, approver);
  if (st) {
    decided_++;
  } else if (Is(st.error(), kErrDecisionInProgress)) {
    return;
  } else if (!Is(st.error(), kErrRequestNotPending) && !Is(st.error(), kErrRequestExpired) &&
             !Is(st.error(), kErrUnknownRequest) && !Is(st.error(), kErrPolicyChanged)) {
    rejected_++;
    log::Warn("approval: remote {} decision refused ({}) \u2014 cancelled ({})", routing->verdict, st.error(),
              "remote_decision_rejected");
    broker_.CancelWithReason(request_id, "remote_decision_rejected");
  }
  std::lock_guard lock(mu_);
  by_hold_.erase(routing->hold_id);
  live_.erase(request_id);
}

}  // namespace tovra::approval
