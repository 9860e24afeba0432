// The service records the daemon core defines itself: the forwarder service
// (which also flushes the drop ledger), the local API service and the forward
// proxy service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/service.h"
#include "internal/budget/meter.h"
#include "internal/drops/counter.h"

namespace tovra::daemon {

// The daemon forwarder's budget meter state, in the data folder.
inline constexpr std::string_view kBudgetMeterFile = "budget-meter.json";
// How often the running forwarder saves its budget meter.
inline constexpr std::chrono::seconds kBudgetSaveInterval{60};

// Starts the cloud forwarder and its budget meter's save loop; Stop flushes
// the drop ledger first, then stops the forwarder, ends the save loop and
// saves the meter once more. Any of the three may be absent.
class ForwarderService final : public Service {
 public:
  explicit ForwarderService(std::shared_ptr<EventForwarder> forwarder) : forwarder_(std::move(forwarder)) {}
  ~ForwarderService() override;
  void SetDropLedger(std::shared_ptr<drops::Counter> ledger) { ledger_ = std::move(ledger); }
  // Before Start.
  void SetBudgetMeter(std::shared_ptr<budget::Meter> meter, std::chrono::nanoseconds interval = kBudgetSaveInterval) {
    meter_ = std::move(meter);
    save_interval_ = interval;
  }
  Status Start(const task::Context& stop) override;
  Status Stop() override;

 private:
  std::shared_ptr<EventForwarder> forwarder_;
  std::shared_ptr<drops::Counter> ledger_;
  std::shared_ptr<budget::Meter> meter_;
  std::chrono::nanoseconds save_interval_ = kBudgetSaveInterval;
  std::jthread save_loop_;
};

class APIService final : public Service {
 public:
  APIService(std::shared_ptr<LocalAPIServer> server, int port) : server_(std::move(server)), port_(port) {}
  // Binds 127.0.0.1:port; fails when the routes cannot be built or the port
  // is taken.
  Status Start(const task::Context& stop) override;
  // Graceful shutdown of the server; always success.
  Status Stop() override;
  LocalAPIServer& server() { return *server_; }
  int port() const { return port_; }

 private:
  std::shared_ptr<LocalAPIServer> server_;
  int port_;
};

// Runs the proxy's serve loop on a thread of its own. When the loop ends, the
// error that ended it goes to `on_exit` (which must not block): the run loop
// treats it like a stop signal.
class ProxyService final : public Service {
 public:
  using ExitReport = std::function<void(const Error&)>;
  ProxyService(std::shared_ptr<ForwardProxy> proxy, ExitReport on_exit)
      : proxy_(std::move(proxy)), on_exit_(std::move(on_exit)) {}
  ~ProxyService() override;
  Status Start(const task::Context& stop) override;
  // Closes the proxy and waits for its serve loop to end; always success.
  Status Stop() override;
  ForwardProxy& proxy() { return *proxy_; }

 private:
  std::shared_ptr<ForwardProxy> proxy_;
  ExitReport on_exit_;
  std::thread serve_;
};

// Logs how the proxy's serve loop ended: "forward proxy stopped" after a
// close, else the error.
void LogForwardProxyExit(const Error& err);

}  // namespace tovra::daemon
