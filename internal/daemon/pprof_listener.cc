#include "internal/daemon/pprof_listener.h"

#include "internal/log/log.h"

namespace tovra::daemon {

std::unique_ptr<httpserve::Server> StartPprofListener(const std::string& addr, PprofRouter router,
                                                      const task::Context& ctx) {
  // An address that is not loopback is refused before anything claims to
  // listen on it.
  if (auto parsed = httpserve::ParseLoopbackAddr(addr); !parsed) {
    log::Warn("pprof server error: {}", parsed.error());
    return nullptr;
  }
  log::Info("pprof listening on {}", addr);
  auto server = std::make_unique<httpserve::Server>(addr, [router = std::move(router)](const httpserve::Request& r) {
    PprofResponse p = router(r.path);
    return httpserve::Response{p.status, std::move(p.content_type), std::move(p.body)};
  });
  if (auto st = server->Start(ctx); !st) {
    log::Warn("pprof server error: {}", st.error());
    return nullptr;
  }
  return server;
}

}  // namespace tovra::daemon
