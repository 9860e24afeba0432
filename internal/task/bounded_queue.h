// A bounded, closeable FIFO queue between threads.
//
//   task::BoundedQueue<Item> q(256);
//   q.TrySend(std::move(item));        // never blocks: kSent, kFull or kClosed
//   q.Send(ctx, std::move(item));      // waits for room, ends with ctx
//   while (auto it = q.Receive(stop)) Handle(*it);  // worker: ends on stop or close
//
// Close() refuses further sends and wakes every waiter; receivers still get the
// items already queued, then nothing. Every member is safe from any thread.
//
// The second parameter says how a worker waits (see WakeOnSend below):
//
//   task::BoundedQueue<Item, task::LingerBeforeWait<1000>> q(256);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::task {

enum class SendResult { kSent, kFull, kClosed };

inline constexpr Sentinel kErrQueueClosed{"queue closed"};
inline constexpr Sentinel kErrZeroCapacity{"queue capacity must be at least 1"};

// The default: a send wakes a worker waiting in Receive(stop_token) at once.
struct WakeOnSend {
  static constexpr std::chrono::nanoseconds kReceiveLinger{0};
};

// For a queue fed a stream of items: a worker that finds the queue empty
// first sleeps Micros microseconds on a timer that sends do not signal, and
// only then waits to be woken by the next send. A queued item waits at most
// that much longer than with a wake-up per send, and the worker costs a
// wake-up per batch instead of one per item. Close and stop still end the
// sleep at once. Only Receive(stop_token) lingers.
template <std::int64_t Micros>
struct LingerBeforeWait {
  static_assert(Micros > 0);
  static constexpr std::chrono::nanoseconds kReceiveLinger = std::chrono::microseconds(Micros);
};

template <class T, class WaitPolicy = WakeOnSend>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1 (Capacity() then reports 1), so a queue can
  // always deliver. Where a capacity comes from outside and 0 must be refused,
  // use Create.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Refuses a capacity of 0 with kErrZeroCapacity.
  static Result<std::unique_ptr<BoundedQueue>> Create(std::size_t capacity) {
    if (capacity == 0) return Fail(Error(kErrZeroCapacity));
    return std::make_unique<BoundedQueue>(capacity);
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never blocks. `item` is moved from only when the result is kSent.
  SendResult TrySend(T&& item) { return TrySendImpl(std::move(item)); }
  SendResult TrySend(const T& item) { return TrySendImpl(item); }

  // As TrySend, but a receiver waiting to be woken is not signalled here:
  // when the item is queued, the returned Wake does that on Now() or when it
  // ends, whichever comes first. For a sender whose own next step (an answer
  // on a socket) must not wait behind the wake-up; the item is already
  // visible to every receive in the meantime.
  class Wake;
  SendResult TrySendThenWake(T&& item, Wake* wake) { return TrySendImpl(std::move(item), wake); }

  // Waits for room. Fails with kErrQueueClosed once closed, or with ctx's
  // error when ctx ends first (also when it has ended already, room or not).
  // `item` is moved from only on success.
  Status Send(const Context& ctx, T&& item) { return SendImpl(ctx, std::move(item)); }
  Status Send(const Context& ctx, const T& item) { return SendImpl(ctx, item); }

  // The oldest item, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item until the deadline. An item already waiting is returned
  // even when the deadline has passed. Nothing once closed and drained.
  std::optional<T> Receive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    --receivers_waiting_;
    return PopLocked();
  }

  // Waits for an item while ctx lives. An ended ctx gives nothing, even when
  // items wait (drain with TryReceive). Nothing once closed and drained.
  std::optional<T> Receive(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    const std::stop_token token = ctx.stop_token();
    ++receivers_waiting_;
    if (auto d = ctx.Deadline()) {
      not_empty_.wait_until(lock, token, *d, ready);
    } else {
      not_empty_.wait(lock, token, ready);
    }
    --receivers_waiting_;
    if (token.stop_requested()) return std::nullopt;
    lock.unlock();
    if (ctx.Done()) return std::nullopt;
    lock.lock();
    return PopLocked();
  }

  // A worker's wait: until an item comes, the queue is closed and drained, or
  // stop is requested (then nothing, even when items wait).
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if constexpr (WaitPolicy::kReceiveLinger > std::chrono::nanoseconds::zero()) {
      // Not counted among the waiting receivers, so sends do not signal it.
      if (!ready()) not_empty_.wait_for(lock, stop, WaitPolicy::kReceiveLinger, ready);
    }
    if (!ready() && !stop.stop_requested()) {
      ++receivers_waiting_;
      not_empty_.wait(lock, stop, ready);
      --receivers_waiting_;
    }
    if (stop.stop_requested()) return std::nullopt;
    return PopLocked();
  }

  // A worker's wait with a deadline: until an item comes, the queue is
  // closed and drained, stop is requested (then nothing, even when items
  // wait) or the deadline passes.
  std::optional<T> Receive(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (!ready() && !stop.stop_requested()) {
      ++receivers_waiting_;
      not_empty_.wait_until(lock, stop, deadline, ready);
      --receivers_waiting_;
    }
    if (stop.stop_requested()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes all waiters. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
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
  void SignalOne() { not_empty_.notify_one(); }

  // deferred: where a needed wake-up is left (TrySendThenWake); null signals
  // at once.
  template <class U>
  SendResult TrySendImpl(U&& item, Wake* deferred = nullptr) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::kClosed;
      if (items_.size() >= capacity_) return SendResult::kFull;
      items_.push_back(std::forward<U>(item));
      wake = receivers_waiting_ > 0;
    }
    if (!wake) return SendResult::kSent;
    if (deferred != nullptr) {
      deferred->Arm(this);
    } else {
      not_empty_.notify_one();
    }
    return SendResult::kSent;
  }

  template <class U>
  Status SendImpl(const Context& ctx, U&& item) {
    if (auto err = ctx.Err()) return Fail(*err);
    bool wake;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return items_.size() < capacity_ || closed_; };
      const std::stop_token token = ctx.stop_token();
      ++senders_waiting_;
      if (auto d = ctx.Deadline()) {
        not_full_.wait_until(lock, token, *d, ready);
      } else {
        not_full_.wait(lock, token, ready);
      }
      --senders_waiting_;
      if (closed_) return Fail(Error(kErrQueueClosed));
      if (!ready() || token.stop_requested()) {
        lock.unlock();
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(Error(kErrDeadlineExceeded));
      }
      items_.push_back(std::forward<U>(item));
      wake = receivers_waiting_ > 0;
    }
    if (wake) not_empty_.notify_one();
    return {};
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    if (senders_waiting_ > 0) not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  // Waiters by kind, so that the common uncontended path skips the wake-ups.
  std::size_t receivers_waiting_ = 0;
  std::size_t senders_waiting_ = 0;
};

// A wake-up that TrySendThenWake left to its caller; the queue must outlive
// it. Not copyable; an unarmed one does nothing.
template <class T, class WaitPolicy>
class BoundedQueue<T, WaitPolicy>::Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() { Now(); }
  void Now() {
    if (q_ != nullptr) std::exchange(q_, nullptr)->SignalOne();
  }
  bool Armed() const { return q_ != nullptr; }

 private:
  friend class BoundedQueue;
  void Arm(BoundedQueue* q) { q_ = q; }
  BoundedQueue* q_ = nullptr;
};

}  // namespace tovra::task
