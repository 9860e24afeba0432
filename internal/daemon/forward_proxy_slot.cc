#include "internal/daemon/forward_proxy_slot.h"

namespace tovra::daemon {

Status ForwardProxySlot::Serve() {
  auto st = proxy_->Start();
  if (!st && Is(st.error(), forwardproxy::kErrServerClosed)) return Fail(Error(kErrServerClosed));
  return st;
}

}  // namespace tovra::daemon
