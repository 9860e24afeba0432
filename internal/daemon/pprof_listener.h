// The loopback listener of the profiling router: started by the run loop
// when step 9 installed the router (TOVRA_PPROF exactly "1", outside the
// container profile), stopped when the run ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/daemon_diagnostics.h"
#include "internal/httpserve/server.h"
#include "internal/task/context.h"

namespace tovra::daemon {

using PprofRouter = std::function<PprofResponse(std::string_view path)>;

// Logs "pprof listening on <addr>" at info, then serves router on addr until
// the answer is stopped or destroyed, or ctx ends. An address that is not
// loopback is refused without the listening line. When listening fails it
// logs "pprof server error: <error>" at warn and answers null: the daemon
// runs on without it.
std::unique_ptr<httpserve::Server> StartPprofListener(const std::string& addr, PprofRouter router,
                                                      const task::Context& ctx);

}  // namespace tovra::daemon
