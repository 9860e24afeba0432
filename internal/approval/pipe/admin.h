// The administrator pipe: its server, which admits only elevated
// administrators (on this build: uid-0 peers) and answers list, approve and
// launch_sessions; and its client, which talks only to the pipe served by the
// daemon's own service process (the server's credential is uid 0 and its pid
// is the one the daemon recorded in <RunDir>/<service>.pid at start).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/approval/pipe/enrollment_book.h"
#include "internal/approval/pipe/messages.h"
#include "internal/approval/pipe/tokens.h"
#include "internal/approval/pipe/transport.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr std::string_view kServiceName = "TovraProxy";
inline constexpr int kAdminSlots = 4;

struct AdminAuthorization {
  TokenInfo token;
  std::optional<Error> refused;
};
// The default client check: the accept-time credential, then AuthorizeAdmin.
AdminAuthorization DefaultAdminAuthorize(const Conn& c);
// The account name of a SID (a uid in decimal), or an error.
Result<std::string> SIDDisplay(std::string_view sid);

class AdminServer {
 public:
  EnrollmentBook* book = nullptr;
  // Starts helpers in the active sessions; absent: launch_sessions refused.
  std::function<int()> launch;
  std::function<void(const Offer&)> on_approve;
  std::function<void(const std::string&)> logf;
  std::function<AdminAuthorization(const Conn&)> authorize = DefaultAdminAuthorize;
  std::chrono::milliseconds read_wait{120000};

  // Serves until the listener is closed, then waits for the connections
  // being served and returns.
  void Serve(Listener& ln);

 private:
  void ServeConn(Conn& c);
  AdminResponse Handle(const AdminRequest& req, const std::string& admin);
  void Log(const std::string& line) {
    if (logf) logf(line);
  }

  std::atomic<int> busy_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

class AdminClient {
 public:
  explicit AdminClient(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  // One request and its answer within 30 s. A response with ok false comes
  // back with an error whose text is the response's error.
  Result<AdminResponse> Call(std::string_view type, std::string_view user_sid = {}, std::string_view fingerprint = {});
  void Close() { (void)c_->Close(); }

 private:
  std::unique_ptr<Conn> c_;
};

// Dials the administrator pipe; with a service name, refuses a pipe served by
// any process but that service's.
Result<std::unique_ptr<AdminClient>> DialAdmin(std::string_view pipe_name, std::string_view service,
                                               std::chrono::nanoseconds timeout);

// <RunDir>/<service>.pid
std::string ServicePIDPath(std::string_view service);
// The running service's pid from its pid file: a regular file owned by root
// (by this user when not root) and writable by nobody else, naming a live
// process.
Result<std::uint32_t> ServiceProcessID(std::string_view service);
// Records this process as the running service (atomic write, 0644).
Status RecordServiceProcess(std::string_view service);
// Removes the record when it still names this process.
void ClearServiceProcess(std::string_view service);

}  // namespace tovra::approval::pipe
