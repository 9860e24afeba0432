#include "internal/hookverdict/judge_pool.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace tovra::hookverdict {

struct JudgePool::Job {
  JudgeWork work;
  PanicSink on_panic;
  // Guarded by the pool's lock.
  bool started = false;
  bool finished = false;
  bool abandoned = false;  // the caller stopped waiting
  bool panicked = false;
  std::condition_variable done;
};

JudgePool::JudgePool(std::size_t workers) {
  if (workers == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    workers = std::clamp<std::size_t>(hw / 2, 2, 8);
  }
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
}

JudgePool::~JudgePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::size_t JudgePool::late() const {
  std::lock_guard lock(mu_);
  return late_;
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (t == nullptr) return "unknown";
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : t->name();
    std::free(name);
    return out;
  }
}

void JudgePool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    if (job->abandoned) continue;  // timed out before a worker took it
    job->started = true;
    lock.unlock();
    bool panicked = false;
    try {
      job->work();
    } catch (...) {
      panicked = true;
      if (job->on_panic) {
        const std::string what = DescribeCurrentException();
        try {
          job->on_panic(what);
        } catch (...) {
        }
      }
    }
    // The work's captures go now, on the worker, not under the lock.
    job->work = nullptr;
    job->on_panic = nullptr;
    lock.lock();
    job->finished = true;
    job->panicked = panicked;
    if (job->abandoned) --late_;
    job->done.notify_one();
  }
}

JudgeRun JudgePool::Run(JudgeWork work, std::chrono::nanoseconds budget, PanicSink on_panic) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->on_panic = std::move(on_panic);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::unique_lock lock(mu_);
  if (late_ >= threads_.size()) return JudgeRun::kTimeout;
  queue_.push_back(job);
  cv_.notify_one();
  if (!job->done.wait_until(lock, deadline, [&] { return job->finished; })) {
    job->abandoned = true;
    // Queued work that never started is simply skipped; started work is
    // late until its worker finishes it.
    if (job->started) ++late_;
    return JudgeRun::kTimeout;
  }
  return job->panicked ? JudgeRun::kPanic : JudgeRun::kDone;
}

}  // namespace tovra::hookverdict
