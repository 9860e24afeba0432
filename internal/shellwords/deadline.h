// Runs one piece of work on a worker thread of its own and waits for it at
// most a given time. The worker owns copies of everything it reads, and the
// one-slot hand-over outlives whichever side finishes last, so a worker that
// misses the deadline finishes on its own and its result is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tovra::shellwords {

// work() runs on the worker; any exception it throws is caught there and
// turned into on_fault(). The result is nullopt when the deadline passed
// first or no worker could be started.
template <class T, class Work, class Fault>
std::optional<T> RunWithDeadline(std::chrono::nanoseconds timeout, Work work, Fault on_fault) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, work = std::move(work), on_fault = std::move(on_fault)]() mutable {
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
      slot->cv.notify_one();
    }).detach();
  } catch (...) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->value.has_value(); })) {
    return std::nullopt;
  }
  return std::move(slot->value);
}

}  // namespace tovra::shellwords
