// Runs one piece of work on a worker thread and waits for it at most a given
// time. The worker owns copies of everything it reads, and the one-slot
// hand-over outlives whichever side finishes last, so a worker that misses
// the deadline finishes on its own and its result is dropped.
//
// Workers are kept for reuse (starting a thread costs more than a typical
// analysis); a job never waits for a busy worker: when none is idle, a new
// one is started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>
#include <optional>
#include <utility>

namespace tovra::shellwords {

// Hands job to an idle worker or a new one. False when no worker could be
// started; the job has not run then.
bool RunOnWorker(std::function<void()> job);

// How long a waiting side polls before it sleeps.
inline constexpr std::chrono::microseconds kSpinWindow{200};

// Polls flag (yielding between reads) until it is set or the time is reached.
bool SpinUntil(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point until);

// work() runs on a worker; any exception it throws is caught there and
// turned into on_fault(). The result is nullopt when the deadline passed
// first or no worker could be started.
template <class T, class Work, class Fault>
std::optional<T> RunWithDeadline(std::chrono::nanoseconds timeout, Work work, Fault on_fault) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::atomic<bool> ready{false};
    bool sleeping = false;  // the caller waits on cv (guarded by mu)
  };
  auto slot = std::make_shared<Slot>();
  bool started = RunOnWorker([slot, work = std::move(work), on_fault = std::move(on_fault)]() mutable {
    std::optional<T> out;
    try {
      out.emplace(work());
    } catch (...) {
      try {
        out.emplace(on_fault());
      } catch (...) {
        out.reset();
      }
    }
    if (!out) return;
    std::lock_guard lock(slot->mu);
    slot->value = std::move(out);
    slot->ready.store(true, std::memory_order_release);
    if (slot->sleeping) slot->cv.notify_one();
  });
  if (!started) return std::nullopt;
  // A typical analysis ends well within the spin window, and waking a
  // sleeping thread costs more than the analysis on a busy machine.
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (SpinUntil(slot->ready, std::min(until, std::chrono::steady_clock::now() + kSpinWindow))) {
    std::lock_guard lock(slot->mu);
    return std::move(slot->value);
  }
  if (std::chrono::steady_clock::now() >= until) return std::nullopt;
  std::unique_lock lock(slot->mu);
  slot->sleeping = true;
  if (!slot->cv.wait_until(lock, until, [&] { return slot->value.has_value(); })) {
    return std::nullopt;
  }
  return std::move(slot->value);
}

}  // namespace tovra::shellwords
