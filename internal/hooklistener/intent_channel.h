// The recording hand-off's queue: bounded, closeable, offered to without
// waiting (TrySend), drained by one receiver.
//
// Under a stream of frames the receiver is not woken per envelope: once it
// finds the queue empty it first sleeps a short while (kIntentLinger) on a
// timer that senders do not signal, and only then waits to be woken by the
// next send. A queued envelope therefore waits at most kIntentLinger longer
// than it would with a wake-up per send, and the drain costs a wake-up per
// batch instead of one per frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/task/bounded_queue.h"

namespace tovra::hooklistener {

inline constexpr std::chrono::milliseconds kIntentLinger{1};

template <class T>
class LingeringQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit LingeringQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  LingeringQueue(const LingeringQueue&) = delete;
  LingeringQueue& operator=(const LingeringQueue&) = delete;

  // Never blocks: kSent, kFull or kClosed. item is moved from only when sent.
  task::SendResult TrySend(T&& item) { return Push(std::move(item)); }
  task::SendResult TrySend(const T& item) { return Push(item); }

  // The oldest item, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item: nothing once closed and drained, or when stop is
  // requested (even with items queued).
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (!ready()) {
      // Sends do not signal this wait; Close and stop do.
      cv_.wait_for(lock, stop, kIntentLinger, ready);
      if (!ready() && !stop.stop_requested()) {
        ++waiting_;
        cv_.wait(lock, stop, ready);
        --waiting_;
      }
    }
    if (stop.stop_requested()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes the receiver. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <class U>
  task::SendResult Push(U&& item) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return task::SendResult::kClosed;
      if (items_.size() >= capacity_) return task::SendResult::kFull;
      items_.push_back(std::forward<U>(item));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return task::SendResult::kSent;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  int waiting_ = 0;  // receivers in the signalled wait
  bool closed_ = false;
};

}  // namespace tovra::hooklistener
