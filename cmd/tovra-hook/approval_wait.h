// Holding an enforced deny while a person decides: a second connection to
// the daemon asks it to wait on the hold, and the first of the decision, the
// absolute deadline and a termination signal ends the hold.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/tovra-hook/hold_answers.h"
#include "cmd/tovra-hook/hold_budget.h"
#include "cmd/tovra-hook/hook_process.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/task/bounded_queue.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

inline constexpr std::chrono::milliseconds kApprovalDialTimeout{200};
inline constexpr std::chrono::milliseconds kApprovalWriteTimeout{200};
inline constexpr std::chrono::milliseconds kHoldTimerSlack{200};

using DialFn = std::function<Result<std::unique_ptr<hookpipe::Conn>>(std::string_view, std::chrono::nanoseconds)>;
using VerifyFn = std::function<Status(const hookpipe::Conn&)>;

struct HoldWaitDeps {
  NowFn now;
  DialFn dial;
  VerifyFn verify;
};
// The system clock, DialApprovalWait and VerifyApprovalServer.
HoldWaitDeps DefaultHoldWaitDeps();

// What ends a hold: the wait task's answer (with the failure of an invalid
// wait) or a termination signal.
struct HoldEvent {
  bool signal = false;
  HoldEmit answer;
  std::string failure;
};
using HoldInbox = task::BoundedQueue<HoldEvent>;
// Room for the answer and one signal, so no sender ever blocks.
std::shared_ptr<HoldInbox> NewHoldInbox();

// Forwards SIGTERM, SIGHUP and SIGINT to the inbox for the rest of the
// process's life (the handlers stay installed).
void WatchHoldSignals(std::shared_ptr<HoldInbox> inbox);

// Runs the hold and writes its answer; returns the exit code (2 after a
// signal, with nothing written).
int RunHold(const HookProcess& proc, std::string_view address, const HoldConfig& config,
            std::shared_ptr<HoldInbox> inbox, const hookwire::Verdict& verdict, const HoldWaitDeps& deps);

// One approval wait on its own connection, bounded by the absolute deadline.
HoldWait WaitForApproval(const HoldWaitDeps& deps, std::string_view address, const hookwire::Hold& hold,
                         MonoTime deadline);

// A pipe address is dialled with the server's credentials taken; any other
// address as a plain Unix socket.
Result<std::unique_ptr<hookpipe::Conn>> DialApprovalWait(std::string_view address, std::chrono::nanoseconds timeout);
// Only a pipe whose server runs as root (this build's LocalSystem) may answer.
Status VerifyApprovalServer(const hookpipe::Conn& conn);

}  // namespace tovra::hook
