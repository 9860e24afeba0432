#include "internal/behavioral/periodic_worker.h"

#include <utility>

namespace tovra::behavioral {

PeriodicWorker::PeriodicWorker(std::chrono::nanoseconds interval, std::function<void()> tick,
                               std::function<void()> on_stop)
    : interval_(interval), tick_(std::move(tick)), on_stop_(std::move(on_stop)) {}

PeriodicWorker::~PeriodicWorker() { Stop(); }

void PeriodicWorker::Start() {
  std::call_once(start_once_, [this] {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // stopped before it ever started
    launched_ = true;
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  });
}

void PeriodicWorker::Stop() {
  std::call_once(stop_once_, [this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!launched_) return;
  cv_.wait(lock, [this] { return done_; });
}

void PeriodicWorker::Loop(std::stop_token) {
  started_loops_.fetch_add(1);
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (true) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    tick_();
    const auto now = std::chrono::steady_clock::now();
    next += interval_;
    if (next <= now) next = now + interval_;  // ticks missed while tick_ ran are dropped
    lock.lock();
  }
  lock.unlock();
  if (on_stop_) on_stop_();
  lock.lock();
  done_ = true;
  cv_.notify_all();
}

}  // namespace tovra::behavioral
