// Turning a verdict into what the agent sees when a call is refused.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tovra-hook/hold_answers.h"
#include "cmd/tovra-hook/hook_process.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

inline constexpr std::string_view kDefaultBlockSentence =
    "this action was blocked by your organization's security policy. Nothing was executed. Your security team "
    "can grant an exemption.";

// "Tovra: <message or default>\n" and, with reasons, "Tovra: reasons: <...>\n";
// every daemon text cleaned first.
std::string BlockNoticeText(const hookwire::Verdict& v);
void PrintBlockNotice(Io& io, const hookwire::Verdict& v);

// For an enforcing deny: the notice, the deferred diagnostics, and 2.
// Anything else prints nothing and gives 0.
int ApplyVerdict(const HookProcess& proc, const hookwire::Verdict& v);

// The verdict turned into a deny that says why the ask could not be put to
// a person ("broker did not hold" for an empty cause); no hold.
hookwire::Verdict AskRefusalVerdict(std::string_view cause, hookwire::Verdict v);

struct AskRefusal {
  HoldEmit primary;
  HoldEmit fallback;
  bool refused = false;
};
// Only for an enforcing ask: the platform's deny of the refusal verdict and
// the plain block notice as its fallback.
AskRefusal RefuseAsk(std::string_view platform, std::string_view cause, const hookwire::Verdict& v);

}  // namespace tovra::hook
