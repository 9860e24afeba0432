// The answer to a call whose standard input had not ended by its deadline.
#pragma once

#include <string_view>

#include "cmd/tovra-hook/hook_process.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

// Stands in for the send of a call whose input did not end in time: nothing
// goes to the daemon, as what arrived may not be the whole call and the
// deadline that bounds the answer has passed. A call that waits under the
// deny policy gets the policy's refusal naming the input ("hook input not
// complete within ..."), remembered in the run state; any other call goes on
// with the default verdict and is recorded as unevaluated ("expiry") under
// platform.
hookwire::Verdict UnreadInputVerdict(const HookProcess& proc, bool waits, std::string_view platform);

}  // namespace tovra::hook
