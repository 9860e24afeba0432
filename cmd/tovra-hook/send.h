// Sending one event frame to the daemon and taking its verdict, under short
// deadlines, with the unreachable policy and the spool applied. Whatever
// goes wrong, a verdict comes back: the daemon's, the default allow, or the
// policy's refusal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/tovra-hook/hook_process.h"
#include "cmd/tovra-hook/unreachable.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

inline constexpr std::chrono::milliseconds kDialTimeout{200};
inline constexpr std::chrono::milliseconds kWriteTimeout{200};
inline constexpr std::chrono::milliseconds kReadTimeout{300};

// Version 1, mode "shadow" or "enforce", decision "allow", "deny" or "ask".
bool Understood(const hookwire::Verdict& v);

// The refusal of the unreachable policy: an enforcing deny with the reason
// "sidecar_unreachable" and a message naming the cause.
hookwire::Verdict SidecarUnreachableVerdict(std::string_view cause);

struct SendResult {
  hookwire::Verdict verdict = hookwire::Allow();
  std::optional<Error> err;  // the reported error
};

// Applies the container session override, exchanges the frame, and either
// refuses (deny policy, governed call, a cause) or spools an unanswered call.
SendResult Send(const HookProcess& proc, std::string_view socket, bool waits, hookwire::Event& event);

// The exchange itself: attachments, frame fit, dial, write and (when the
// call waits) one verdict read.
SendOutcome SendFrame(const HookProcess& proc, std::string_view socket, bool waits, hookwire::Event& event);

// One attempt to connect, without waiting, made as soon as the payload has
// been read: the daemon accepts the connection and reads this process's
// chain (which needs no frame) while the call is decoded and analysed. The
// first SendFrame to the same address sends on it (and, when the attempt
// failed, makes no early attempt of its own); a run that sends nothing leaves
// it to be closed when the process ends. Nothing without a run state, or once
// the self-deadline of a governed call has passed.
void DialEarly(const HookProcess& proc, std::string_view socket);

// A pipe address through hookpipe, any other socket as a Unix socket path.
Result<std::unique_ptr<hookpipe::Conn>> DialHook(std::string_view socket, std::chrono::nanoseconds timeout);

// Prints "<prefix>: <err>" on standard error at once, or, behind an
// enforcing deny, keeps it (without a leading "tovra-hook: ") for the
// deferred diagnostics so that it follows the block notice.
void ReportSendError(const HookProcess& proc, std::string_view prefix, const Error& err,
                     const hookwire::Verdict& verdict);

}  // namespace tovra::hook
