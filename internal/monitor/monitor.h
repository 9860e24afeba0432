// The local agent-activity monitor. This build observes nothing: every
// operation does nothing and an action queue never delivers. The type exists
// so that a platform with a real monitor plugs in at the same place.
//
//   monitor::Monitor m;
//   m.Start(stop);
//   auto actions = m.Actions();
//   std::jthread drain([actions] { while (auto a = actions->Receive(std::stop_token{})) Log(*a); });
//   ...
//   m.Stop();  // closes every queue handed out, so the drain above ends
//
// Every member is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/monitor/agent_action.h"
#include "internal/task/bounded_queue.h"

namespace tovra::monitor {

using ActionQueue = task::BoundedQueue<AgentAction>;

// Room in each queue handed out by Actions().
inline constexpr std::size_t kActionQueueCapacity = 64;

class Monitor {
 public:
  Monitor() = default;
  // Stops the monitor (see Stop).
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Observes nothing. Once stop is requested the monitor stops as by Stop().
  void Start(std::stop_token stop);
  // Closes every queue handed out by Actions(), so that their readers end
  // instead of waiting for the life of the process. Idempotent.
  void Stop();
  // A new queue of observed actions. It never receives one; it is closed by
  // Stop (and comes already closed once the monitor has stopped).
  std::shared_ptr<ActionQueue> Actions();
  // Watches nothing; always succeeds.
  Status WatchPID(uint32_t pid);
  // The monitor's injected library; empty on this build.
  std::string DylibPath() const;

 private:
  using StopCallback = std::stop_callback<std::function<void()>>;

  std::mutex mu_;
  bool stopped_ = false;                                // guarded by mu_
  std::vector<std::weak_ptr<ActionQueue>> queues_;      // guarded by mu_
  std::vector<std::unique_ptr<StopCallback>> on_stop_;  // guarded by mu_
};

}  // namespace tovra::monitor
