// The service control manager as the platform operations use it, and its
// stand-in on this build.
//
// On this build the daemon runs in the foreground; an installed service is a
// record in <store>/services/<name>.json that says how the service would be
// run (its command line, account, recovery actions) and the state the manager
// last put it in. Starting or stopping a service changes that state and
// launches or signals nothing. Event-log sources are registry keys
// (registry_key.h) under <store>/event-log/Application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platformops/store_files.h"

namespace tovra::platformops {

// The manager's answers, with the texts the system gives for them.
inline constexpr Sentinel kErrServiceDoesNotExist{"The specified service does not exist as an installed service."};
inline constexpr Sentinel kErrServiceExists{"The specified service already exists."};
inline constexpr Sentinel kErrServiceNotActive{"The service has not been started."};
inline constexpr Sentinel kErrServiceAlreadyRunning{"An instance of the service is already running."};
inline constexpr Sentinel kErrBadServiceRecord{"service record is malformed"};

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };
// "stopped", "start_pending", "stop_pending", "running".
std::string_view ServiceStateName(ServiceState state);

struct ServiceConfig {
  std::string display_name;
  std::string description;
  // The program and its arguments as one command line (EscapeArg rules).
  std::string command_line;
  std::string service_type = "own_process";
  std::string start_type = "automatic";
  std::string error_control = "normal";
  std::string account = "LocalSystem";
  std::vector<std::string> dependencies;
  bool delayed_auto_start = false;
};

struct RecoveryActions {
  // One restart of the service after each delay, for the first, second, ...
  // failure.
  std::vector<std::chrono::milliseconds> restart_delays;
  // After this long without a failure the failure count starts again.
  std::chrono::seconds reset_period{0};
};

// One connection to the service control manager. Services are named by
// their service name; a name the manager does not know fails with
// kErrServiceDoesNotExist.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Succeeds when the service is installed.
  virtual Status Open(std::string_view name) = 0;
  virtual Result<ServiceConfig> QueryConfig(std::string_view name) = 0;
  // A new, stopped service; an existing name fails with kErrServiceExists.
  virtual Status Create(std::string_view name, const ServiceConfig& config) = 0;
  virtual Status SetRecoveryActions(std::string_view name, const RecoveryActions& actions) = 0;
  // Whether the recovery actions also run when the service stops with an
  // error status rather than crashing.
  virtual Status SetRecoveryActionsOnNonCrashFailures(std::string_view name, bool on) = 0;
  virtual Status Delete(std::string_view name) = 0;
  // A running service fails with kErrServiceAlreadyRunning.
  virtual Status Start(std::string_view name) = 0;
  // Sends the stop control and answers the state right after it; a service
  // that is not running fails with kErrServiceNotActive.
  virtual Result<ServiceState> Stop(std::string_view name) = 0;
  virtual Result<ServiceState> Query(std::string_view name) = 0;

  // Registers source in the Application event log with the message file
  // (an expandable text) and the event types error, warning and information.
  virtual Status RegisterEventSource(std::string_view source, std::string_view message_file) = 0;
  // Removes the registration; one that is not there is no error.
  virtual Status RemoveEventSource(std::string_view source) = 0;
};

using ServiceManagerConnector = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// The stand-in manager over the store folder. Connecting fails when the
// folder or one of its ancestors is a link (the store could be redirected).
// Start fails when the program of the command line is not an executable
// regular file, as the real manager's start does.
Result<std::unique_ptr<ServiceManager>> ConnectFileServiceManager(const StoreLayout& layout);

// One argument quoted as the system's command-line rules require: unchanged
// unless empty or holding a blank, tab, backslash or double quote; each double
// quote escaped with a backslash, the backslashes before it doubled; an
// argument with a blank or tab in double quotes, its trailing backslashes
// doubled.
std::string EscapeArg(std::string_view arg);

// The program path of a command line: white space trimmed; when it begins
// with a double quote, the text up to the next one (with none, the whole text
// without its leading and trailing quotes); else the text up to the first
// blank.
std::string CommandLineProgram(std::string_view command_line);

}  // namespace tovra::platformops
