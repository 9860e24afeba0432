#include "internal/hooklistener/intent.h"

#include "internal/drops/default.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklistener/validate.h"
#include "internal/hooklog/hooklog.h"

namespace tovra::hooklistener {

logthrottle::Table& EnvelopeDropLines() {
  static auto* t = new logthrottle::Table(kDropLineInterval);
  return *t;
}

void DropEnvelope(const drops::Reason& reason, const HookIntentEnvelope& env) {
  const std::string_view action =
      env.evt.tool_name.empty() ? std::string_view(kHookActionType) : std::string_view(env.evt.tool_name);
  drops::Record(reason, action);
  // Under overload every envelope may be dropped: a line each would write
  // thousands a second and rotate the log away.
  const logthrottle::Throttle::Admission a = EnvelopeDropLines().Allow(reason.Name());
  if (!a.admitted) return;
  hooklog::Printf(
      "hook: dropped declared-intent envelope (reason={} tool={}) \u2014 local audit row, scope goal and divergence "
      "declaration are all lost for it{}",
      reason.Name(), hooklog::LogSafe(action), logthrottle::SuppressedSuffix(a.suppressed, kDropLineInterval));
}

void RouteHookEvent(IntentChannel* ch, hookadmit::SessionTracker* tracker, std::int64_t cred, hookwire::Event evt,
                    hookwire::Verdict verdict, std::shared_ptr<matcher::MatcherFrame> matcher,
                    const SubagentSignal* subagent_signal, std::shared_ptr<const PackFinding> pack,
                    IntentChannel::Wake* wake) {
  const Reasons& r = DropReasons();
  if (ch == nullptr) {
    drops::Record(r.intent_no_channel, evt.tool_name.empty() ? kHookActionType : std::string_view(evt.tool_name));
    return;
  }
  HookIntentEnvelope env;
  env.anchor_pid = (evt.pid_scope == "container" || evt.anchor_unconfirmed) ? 0 : evt.parent_pid;
  env.primary_event_id = HookCorrelationID(evt);
  if (env.anchor_pid > 0 && tracker != nullptr) {
    if (auto s = tracker->SessionByPID(env.anchor_pid); s && !s->id.empty()) env.sender = std::move(*s);
  }
  if (subagent_signal != nullptr) (*subagent_signal)(env.anchor_pid, env.sender, evt);
  env.anchor_ident = env.anchor_pid > 0 ? evt.anchor_ident : 0;
  env.peer_uid = cred;
  env.pack = std::move(pack);
  env.verdict = std::move(verdict);
  env.matcher = std::move(matcher);
  env.evt = std::move(evt);
  auto offer = [ch, wake](HookIntentEnvelope&& e) {
    return wake != nullptr ? ch->TrySendThenWake(std::move(e), wake) : ch->TrySend(std::move(e));
  };
  const task::SendResult sent = offer(std::move(env));
  if (sent == task::SendResult::kSent) return;
  if (sent == task::SendResult::kClosed) {
    // The drain has closed the channel at shutdown: this one is residue too.
    DropEnvelope(r.intent_shutdown_residue, env);
    return;
  }
  if (std::optional<HookIntentEnvelope> head = ch->TryReceive()) DropEnvelope(r.intent_channel_full_head, *head);
  if (offer(std::move(env)) != task::SendResult::kSent) DropEnvelope(r.intent_channel_full_new, env);
}

}  // namespace tovra::hooklistener
