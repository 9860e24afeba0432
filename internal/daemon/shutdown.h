// The ordered shutdown's step runner: the named teardown steps run one after
// another on a thread of their own while the caller waits under its context.
// When the context ends first, the caller learns which step was still running
// and which were abandoned; the runner goes on in the background until its
// steps end or the process exits.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/task/context.h"

namespace tovra::daemon {

// The daemon's teardown steps, in the order they run.
inline constexpr std::array<std::string_view, 11> kTeardownStepNames = {
    "lane-state-stop",
    "input-recorder-close",
    "end-active-sessions",
    "corpus-capture-close",
    "es-listener-stop",
    "otel-receiver-stop",
    "hook-lane-drain",
    "proxy-tool-call-park-flush",
    "drop-counter-flush",
    "services-stop-all",
    "claimcheck-stop",
};

struct TeardownStep {
  std::string_view name;
  std::function<void()> run;  // never fails; logs its own problems
};

struct TeardownOutcome {
  bool finished = false;  // every step ended before the context
  int done = 0;           // steps finished when the wait ended
  std::string running;    // the step still running (empty when finished)
  std::vector<std::string> abandoned;  // from the running step to the last
};

// Runs the steps in order and waits until they are all done or ctx ends.
// A truncated run logs one error line naming the running and abandoned steps.
// The steps' functions must stay valid until they have run (the runner owns
// its copies).
TeardownOutcome RunTeardownSteps(std::vector<TeardownStep> steps, const task::Context& ctx);

}  // namespace tovra::daemon
