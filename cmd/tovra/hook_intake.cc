#include "cmd/tovra/hook_intake.h"

#include "internal/hooklistener/intent.h"
#include "internal/hooklistener/reject.h"

namespace tovra::cmd {

void DrainHookIntents(const task::Context& ctx, hooklistener::IntentChannel& ch) {
  while (std::optional<hooklistener::HookIntentEnvelope> env = ch.Receive(ctx.stop_token())) {
    // Recording plugs in here; until then the envelope ends with its hand-off.
  }
  if (ch.Closed() && !ctx.Done()) return;
  const drops::Reason& residue = hooklistener::DropReasons().intent_shutdown_residue;
  while (std::optional<hooklistener::HookIntentEnvelope> env = ch.TryReceive()) {
    hooklistener::DropEnvelope(residue, *env);
  }
}

HookIntake WireHookIntake(HookLaneParts& lane) {
  HookIntake h;
  h.intake = std::make_shared<hooklistener::Intake>();
  h.intake->intent_ch = std::make_shared<hooklistener::IntentChannel>(hooklistener::kIntentChannelCapacity);
  h.listener = std::make_shared<hooklistener::Listener>(*h.intake);
  // The listener refers to the intake: each slot holds both.
  if (!lane.start_listener) {
    lane.start_listener = [h](const task::Context& ctx) { (void)h.listener->Start(ctx); };
  }
  if (!lane.wait_listener) lane.wait_listener = [h] { h.listener->Wait(); };
  if (!lane.intent_drain) {
    lane.intent_drain = [ch = h.intake->intent_ch](const task::Context& ctx) { DrainHookIntents(ctx, *ch); };
  }
  if (!lane.socket_stats) {
    lane.socket_stats = [h]() -> Result<std::string> {
      return hooklistener::MarshalHookSocketStats(h.listener->Snapshot());
    };
  }
  return h;
}

}  // namespace tovra::cmd
