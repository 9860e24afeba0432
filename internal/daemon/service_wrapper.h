// The service wrapper: runs the daemon under a service host that reports the
// service's state (start pending with progress, running, stop pending with
// progress, stopped with its exit code) while the daemon is built and run on a
// thread of its own, and turns stop, shutdown and pre-shutdown requests into
// the ordered shutdown under a 25-second deadline.
//
// The host is an interface so that tests can play the service control manager
// with a fake one and drive time with a fake clock. This build has no such
// manager: its host answers that the process is not a service, and the daemon
// runs in the foreground (daemon_command.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/daemon/daemon_build.h"
#include "internal/daemon/service_daemon.h"
#include "internal/errors/error.h"
#include "internal/task/bounded_queue.h"
#include "internal/task/context.h"

namespace tovra::daemon {

inline constexpr std::string_view kServiceName = "TovraProxy";

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

// Accepted controls.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;
inline constexpr uint32_t kAcceptPreShutdown = 0x100;

// Exit codes the stopped status carries.
inline constexpr uint32_t kExitRefusedStart = 1610;  // bad configuration
inline constexpr uint32_t kExitNotReady = 1053;      // did not answer in time

// Timings of the wrapper.
inline constexpr std::chrono::seconds kProgressEvery{2};
inline constexpr std::chrono::seconds kReadyWithin{120};
inline constexpr std::chrono::seconds kStopFlushBound{25};
inline constexpr uint32_t kStartWaitHintMs = 30000;
inline constexpr uint32_t kStopWaitHintMs = 28000;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;  // always 0
  bool operator==(const ServiceStatus&) const = default;
};

enum class ControlKind { kStop, kShutdown, kPreShutdown, kInterrogate, kSessionChange, kOther };

struct ControlRequest {
  ControlKind kind = ControlKind::kOther;
  ServiceStatus current;  // what an interrogate request is answered with
  uint32_t event_type = 0;
  uint32_t session_id = 0;
};

using ControlQueue = task::BoundedQueue<ControlRequest>;

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Send(const ServiceStatus& status) = 0;
};

// The host's event log for the service's source.
class ServiceEventLog {
 public:
  virtual ~ServiceEventLog() = default;
  virtual void Write(uint32_t event_id, bool is_error, std::string_view text) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops; answers the exit code of its final
  // status.
  virtual uint32_t Execute(ControlQueue& requests, StatusSink& status) = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Whether the service control manager started this process.
  virtual Result<bool> IsService() = 0;
  // Runs the handler for the named service; returns when it has returned.
  virtual Status Dispatch(std::string_view name, ServiceHandler& handler) = 0;
  virtual Result<std::unique_ptr<ServiceEventLog>> OpenEventLog(std::string_view source) = 0;
};

// The host of this build: never a service.
ServiceHost& ForegroundServiceHost();

// Timers of the wrapper. Destroying a timer stops it; its callback never runs
// after the destructor has returned.
class ServiceTimer {
 public:
  virtual ~ServiceTimer() = default;
};

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  // Calls fn every period (the first call one period from now).
  virtual std::unique_ptr<ServiceTimer> Every(std::chrono::nanoseconds period, std::function<void()> fn) = 0;
  // Calls fn once, d from now.
  virtual std::unique_ptr<ServiceTimer> After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // A context that ends d from now.
  virtual task::Context WithTimeout(const task::Context& parent, std::chrono::nanoseconds d) = 0;
};

ServiceClock& RealServiceClock();

// Whether the service may start at all: a deploy token in the configuration
// (the "--config" path of the arguments, else the default) or in
// TOVRA_DEPLOY_TOKEN, or local mode.
Status PreflightTenantBinding(const std::vector<std::string>& args, const ConfigLoader& load);

// Builds the daemon (NewDaemonApp in the program).
using DaemonFactory = std::function<Result<std::shared_ptr<ServiceDaemon>>()>;

class TovraService final : public ServiceHandler {
 public:
  TovraService(DaemonFactory factory, std::function<Status()> preflight, ServiceHost& host, ServiceClock& clock);
  // Waits for the daemon thread. A daemon built after the handler returned
  // is never run.
  ~TovraService() override;

  uint32_t Execute(ControlQueue& requests, StatusSink& status) override;

 private:
  struct Event;
  struct Shared;
  void RunBoundedShutdown(ServiceDaemon& hub, task::BoundedQueue<Event>& events, ControlQueue& requests,
                          StatusSink& status, ServiceEventLog* elog);

  DaemonFactory factory_;
  std::function<Status()> preflight_;
  ServiceHost& host_;
  ServiceClock& clock_;
  std::shared_ptr<Shared> shared_;
  std::thread daemon_;
};

}  // namespace tovra::daemon
