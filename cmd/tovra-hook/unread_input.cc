#include "cmd/tovra-hook/unread_input.h"

#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/unreachable.h"

namespace tovra::hook {

hookwire::Verdict UnreadInputVerdict(const HookProcess& proc, bool waits, std::string_view platform) {
  if (proc.policy.Governs(waits)) {
    hookwire::Verdict refusal = SidecarUnreachableVerdict(InputDeadlineCause(proc.policy));
    if (proc.state != nullptr) proc.state->received = refusal;
    return refusal;
  }
  RecordUnevaluated("expiry", platform);
  return hookwire::Allow();
}

}  // namespace tovra::hook
