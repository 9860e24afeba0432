// Proxy enrichment and the resume cadence: when a live session is delivered
// again ("session_resume") so that the cloud's copy learns fields that were
// unknown at its start and sees that a busy session is alive.
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

std::uint16_t KnownWireFields(const Session& s) {
  std::uint16_t f = 0;
  if (!s.agent_id.empty()) f |= 0x001;
  if (!s.platform.empty()) f |= 0x002;
  if (!s.working_dir.empty()) f |= 0x004;
  if (!s.fingerprint.empty()) f |= 0x008;
  if (!s.session_name.empty()) f |= 0x010;
  if (!s.model.empty()) f |= 0x020;
  if (!s.signing_id.empty()) f |= 0x040;
  if (!s.parent_session_id.empty()) f |= 0x080;
  if (!s.identification_labels.empty()) f |= 0x100;
  return f;
}

bool ResumeLearnedPending(const Session& s) { return (KnownWireFields(s) & ~s.resumed_fields) != 0; }

}  // namespace

void Tracker::EnrichFromProxy(std::int64_t pid, const ProxyEnrichment& e) {
  std::int64_t root;
  {
    std::shared_lock lock(mu_);
    root = LiveRootLocked(pid);
  }
  if (root == 0) root = pid > 1 ? WalkParentChain(pid) : 0;
  if (root == 0) return;
  std::unique_lock lock(mu_);
  Session* s = LiveLocked(root);
  if (s == nullptr) return;
  auto take = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  take(s->working_dir, e.working_dir);
  take(s->model, e.model);
  take(s->provider, e.provider);
  take(s->convo_anchor, e.convo_anchor);
  take(s->fingerprint, e.fingerprint);
  take(s->agent_id, e.agent_id);
  s->action_count += e.new_actions;
  s->message_count += e.new_messages;
  s->tool_calls += e.new_tool_calls;
  if (e.risk_score > 0) {
    const double n = static_cast<double>(s->action_count);
    if (n > 0) s->avg_risk = ((n - 1) * s->avg_risk + e.risk_score) / n;
    if (e.risk_score > s->max_risk) s->max_risk = e.risk_score;
    if (e.risk_score >= 70) s->high_risk_count++;
  }
  if (e.blocked) s->blocked_count++;
  s->last_event = Now();
  MaybeEmitResumeLocked(*s);
}

void Tracker::StartPushedLocked(Session& s) {
  s.last_resume_at = Now();
  s.resumed_fields = KnownWireFields(s);
}

void Tracker::EmitResumeLocked(Session& s, TimePoint now) {
  s.last_resume_at = now;
  s.resumed_fields = KnownWireFields(s);
  Deliver(s, kSessionResume);
}

void Tracker::MaybeEmitResumeLocked(Session& s) {
  if (!cfg_.on_lifecycle) return;
  const TimePoint now = Now();
  if (!s.last_resume_at) {
    EmitResumeLocked(s, now);
    return;
  }
  const auto d = now - *s.last_resume_at;
  if (d < TimePoint::duration::zero() || d >= kResumeKeepAlive) {
    EmitResumeLocked(s, now);
    return;
  }
  if (d >= kResumeMinSpacing && ResumeLearnedPending(s)) EmitResumeLocked(s, now);
}

void Tracker::FlushPendingResumeLocked(Session& s, TimePoint now) {
  if (!cfg_.on_lifecycle || s.state != kStateActive || !s.last_resume_at) return;
  const auto d = now - *s.last_resume_at;
  if (!(d < TimePoint::duration::zero() || d >= kResumeMinSpacing)) return;
  if (ResumeLearnedPending(s)) EmitResumeLocked(s, now);
}

}  // namespace tovra::unisession
