#include "internal/daemon/daemon_services.h"

#include "internal/log/log.h"

namespace tovra::daemon {

ForwarderService::~ForwarderService() {
  save_loop_.request_stop();
  if (save_loop_.joinable()) save_loop_.join();
}

Status ForwarderService::Start(const task::Context&) {
  if (forwarder_) forwarder_->Start();
  if (meter_) {
    save_loop_ = std::jthread([meter = meter_, every = save_interval_](std::stop_token st) { meter->Run(st, every); });
  }
  return {};
}

Status ForwarderService::Stop() {
  if (ledger_) ledger_->Flush();
  if (forwarder_) forwarder_->Stop();
  save_loop_.request_stop();
  if (save_loop_.joinable()) save_loop_.join();
  // After the forwarder's own tasks, so the saved day holds every event it
  // accepted.
  if (auto st = budget::Save(meter_.get()); !st) log::Warn("forwarder: {}", st.error());
  return {};
}

Status APIService::Start(const task::Context&) { return server_->StartAsync(port_); }

Status APIService::Stop() {
  server_->Shutdown();
  return {};
}

ProxyService::~ProxyService() {
  if (serve_.joinable()) serve_.join();
}

Status ProxyService::Start(const task::Context&) {
  log::Info("NE relay listener off: it runs only for the macOS network extension, outside the container profile");
  serve_ = std::thread([this] {
    auto st = proxy_->Serve();
    Error err = st ? Error(kErrServerClosed) : st.error();
    // The sidecar topology's report of a busy proxy port plugs in here; it
    // does nothing outside that topology.
    if (on_exit_) on_exit_(err);
  });
  return {};
}

Status ProxyService::Stop() {
  proxy_->Close();
  // Close ends the serve loop; waiting for it means the port is free and its
  // end has been reported before the next service stops.
  if (serve_.joinable()) serve_.join();
  return {};
}

void LogForwardProxyExit(const Error& err) {
  if (Is(err, kErrServerClosed)) {
    log::Info("forward proxy stopped");
  } else {
    log::Error("forward proxy error: {}", err);
  }
}

}  // namespace tovra::daemon
