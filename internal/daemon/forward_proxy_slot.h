// The forward proxy in the hub's ForwardProxy slot.
#pragma once

#include <memory>

#include "internal/daemon/daemon_parts.h"
#include "internal/forwardproxy/proxy.h"

namespace tovra::daemon {

class ForwardProxySlot final : public ForwardProxy {
 public:
  explicit ForwardProxySlot(std::unique_ptr<forwardproxy::Proxy> proxy) : proxy_(std::move(proxy)) {}
  // Listens and serves until Close; a closed proxy answers kErrServerClosed.
  Status Serve() override;
  void Close() override { proxy_->Close(); }
  forwardproxy::Proxy& proxy() { return *proxy_; }

 private:
  std::unique_ptr<forwardproxy::Proxy> proxy_;
};

}  // namespace tovra::daemon
