// Bounded resolution of script paths to their real paths: at most `slots`
// resolutions run at once, each path has a deadline measured from the start
// of its resolution, concurrent requests for one path share one resolution,
// and results are kept for two minutes (the record map is pruned of finished
// records when it reaches 256).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::procscan {

inline constexpr Sentinel kErrResolveTimeout{"procscan: a script path did not resolve within its deadline"};
inline constexpr Sentinel kErrResolverBusy{"procscan: every script path resolver is busy"};

inline constexpr std::chrono::milliseconds kResolveTimeout{500};
inline constexpr int kResolveSlots = 4;
inline constexpr std::chrono::seconds kResolveCacheTTL{120};
inline constexpr std::size_t kResolvePruneAt = 256;

// The resolution itself; the token is requested when the resolver stops,
// so a replacement that can wait should end then.
using ResolveFunc = std::function<Result<std::string>(const std::string& path, std::stop_token stop)>;

struct ScriptResolverOptions {
  ResolveFunc resolve;  // empty: the file system's link evaluation (realpath)
  std::chrono::nanoseconds timeout = kResolveTimeout;
  int slots = kResolveSlots;
  clock::Clock* clock = nullptr;  // null: the system clock; ages the cache
};

class ScriptResolver {
 public:
  using ResolveFunc = procscan::ResolveFunc;
  using Options = ScriptResolverOptions;

  explicit ScriptResolver(Options options = {});
  // Stops and waits for every worker: a worker still inside the resolve
  // function delays this until that call returns.
  ~ScriptResolver();
  ScriptResolver(const ScriptResolver&) = delete;
  ScriptResolver& operator=(const ScriptResolver&) = delete;

  // The real path of path, waiting at most until ctx ends or the path's
  // deadline passes (kErrResolveTimeout); kErrResolverBusy when every slot
  // is taken by another path; kErrCanceled once stopped.
  Result<std::string> Resolve(const task::Context& ctx, const std::string& path);

  // Ends every wait at once and refuses new work; workers see their token.
  void Stop();

  // Records held now (finished or running). For tests.
  std::size_t RecordCount();

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point done_at;
    std::string real;
    std::optional<Error> err;
  };

  Result<std::shared_ptr<Call>> StartOrJoin(const std::string& path);
  void Run(std::stop_token stop, std::string path, std::shared_ptr<Call> call);
  std::chrono::system_clock::time_point Now();
  void PruneLocked();

  Options options_;
  std::stop_source stop_;
  std::mutex mu_;
  int busy_ = 0;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<Worker> workers_;
};

}  // namespace tovra::procscan
