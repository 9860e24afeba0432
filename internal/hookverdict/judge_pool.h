// The hook judges under the frame's budget. Most frames are judged on the
// thread that serves them (RunHere): a hand-off to another thread costs a
// wake-up on each side, more than the judges themselves. A watchdog thread
// holds the deadlines of those runs; when one passes first, a thread started
// for it tells the caller the timeout while the judges run on to their end
// on the serving thread, whose late answer is then discarded. A few reused
// workers serve Run, for callers that must get the timeout back on their own
// thread at the budget.
//
// Late work is bounded either way: a run is late from its budget until its
// judges end, and while as many runs are late as the pool has workers, a new
// frame is answered with the timeout at once instead of being judged, so
// crafted input cannot pile up work. A serving thread busy with late work
// also holds its listener slot until the judges end (at most the 256 slots).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"

namespace tovra::hookverdict {

enum class JudgeRun { kDone, kTimeout, kPanic };
// Whether RunHere's answer runs while its work still does (the budget
// passed first), or after it (or with work never started).
enum class Overlap { kAfter, kDuring };

// One unit of judge work; what it computes it leaves in its own state.
using JudgeWork = std::function<void()>;
// Told the panic's description (an exception's text, or its type name).
using PanicSink = std::function<void(const std::string& description)>;

class JudgePool {
 public:
  // workers 0 takes a small default from the machine's cores. Budgets run
  // on clk's monotonic time (null or the system clock: real time); a clock
  // that cannot wake a waiter, as a test's fake one, is looked at again
  // every millisecond while a run waits.
  explicit JudgePool(std::size_t workers = 0, clock::Clock* clk = nullptr);
  ~JudgePool();
  JudgePool(const JudgePool&) = delete;
  JudgePool& operator=(const JudgePool&) = delete;

  // Runs work on this thread and tells answer the outcome exactly once: here
  // when work ends within budget (kDone, or kPanic after on_panic), else at
  // the budget with kTimeout on a thread of its own while work runs on here;
  // the result work leaves is then not to be used, and answer must not read
  // what work writes. With too many runs late, answer is told kTimeout at
  // once and work never runs. Returns once both work and answer have ended,
  // so both may use the caller's state.
  void RunHere(const JudgeWork& work, std::chrono::nanoseconds budget, const PanicSink& on_panic,
               const std::function<void(JudgeRun, Overlap)>& answer);

  // Runs work on a worker and waits at most budget. work must own (or
  // share) everything it touches: on a timeout it may run on after Run has
  // returned. An exception escaping work is the panic outcome; on_panic is
  // called on the worker with its description before Run learns of it.
  JudgeRun Run(JudgeWork work, std::chrono::nanoseconds budget, PanicSink on_panic = nullptr);

  std::size_t workers() const { return threads_.size(); }
  // Runs now busy with work whose caller stopped waiting.
  std::size_t late() const;

 private:
  struct Job;
  struct Here;
  void Loop();
  void Watch();
  // Answers a claimed run's timeout on a thread of its own.
  void TakeOver(const std::shared_ptr<Here>& run);
  std::chrono::steady_clock::time_point Now() const;
  // cv.wait_until(lock, deadline, pred) on the pool's clock.
  template <typename Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline, Pred pred) const;

  clock::Clock* clock_ = nullptr;  // null: real time

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t late_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  // The deadlines of the runs on their callers' threads, earliest first.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Here>> deadlines_;
  // When the watchdog looks next (max: not before a new run); a new run
  // wakes it only when due earlier.
  std::chrono::steady_clock::time_point watch_at_ = std::chrono::steady_clock::time_point::max();
  bool watch_stopping_ = false;
  std::thread watchdog_;
};

// What a caught exception says: std::exception's text, else its type name.
std::string DescribeCurrentException();

}  // namespace tovra::hookverdict
