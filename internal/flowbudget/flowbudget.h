// How many connections the forward proxy serves at once and for how long,
// with the counters and live-flow list of the flow report. Admission never
// waits: with every slot taken a flow is refused at once. The close-reason
// counters cover every intercepted tunnel, admitted or not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::flowbudget {

inline constexpr Sentinel kErrBudgetExhausted{"flow budget exhausted"};

struct Config {
  int max_flows = 1000;
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(15);
  std::chrono::nanoseconds first_byte_timeout = std::chrono::seconds(120);
};

// The proxy's budget.
inline Config ProxyConfig() { return Config{}; }

struct Snapshot {
  std::int64_t active_flows = 0, rejected_overload = 0, completed_success = 0, completed_error = 0,
               reap_idle_alive = 0, reap_pid_dead = 0, reap_hygiene_cap = 0, reap_mid_request = 0, client_closed = 0;
};

// One row of the flow report.
struct FlowInfo {
  std::string id, host;
  std::int64_t pid = 0;
  std::string state;
  std::chrono::system_clock::time_point started_at;
  double age_sec = 0;
  bool stuck = false;  // older than 30 s and not "copying"
};

class Budget;

class FlowHandle {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Host() const { return host_; }
  std::int64_t PID() const { return pid_; }
  // The flow's lifetime ends here (admission + MaxLifetime).
  std::chrono::steady_clock::time_point Deadline() const;
  std::chrono::steady_clock::time_point FirstByteDeadline() const;
  void SetState(std::string_view state);
  // The first call frees the slot and counts the completion; later calls do
  // nothing.
  void Release(bool success);

 private:
  friend class Budget;
  FlowHandle(Budget* b, std::string id, std::string host, std::int64_t pid, clock::Time start)
      : budget_(b), id_(std::move(id)), host_(std::move(host)), pid_(pid), start_(start) {}
  Budget* budget_;
  std::string id_, host_;
  std::int64_t pid_;
  clock::Time start_;
  std::string state_ = "acquired";  // under the budget's lock
  std::atomic<bool> released_{false};
};

class Budget {
 public:
  explicit Budget(Config cfg, clock::Clock& clock = clock::System()) : cfg_(cfg), clock_(clock) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A handle, or kErrBudgetExhausted (counted in RejectedOverload). A live
  // flow under the same id is replaced in the list.
  Result<std::shared_ptr<FlowHandle>> TryAcquire(std::string id, std::string host, std::int64_t pid);

  // Counts one tunnel close by its reason; unknown reasons count nothing.
  void RecordTunnelClose(std::string_view reason);

  const Config& GetConfig() const { return cfg_; }
  Snapshot GetSnapshot() const;
  std::vector<FlowInfo> ActiveFlows();

 private:
  friend class FlowHandle;
  const Config cfg_;
  clock::Clock& clock_;
  std::atomic<int> slots_used_{0};
  struct Counters {
    std::atomic<std::int64_t> active_flows{0}, rejected_overload{0}, completed_success{0}, completed_error{0},
        reap_idle_alive{0}, reap_pid_dead{0}, reap_hygiene_cap{0}, reap_mid_request{0}, client_closed{0};
  } m_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FlowHandle>, std::less<>> flows_;
};

}  // namespace tovra::flowbudget
