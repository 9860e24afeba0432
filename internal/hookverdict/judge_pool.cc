#include "internal/hookverdict/judge_pool.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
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

// A run on its caller's thread. The caller finishes it or the watchdog
// claims it at the deadline, whichever moves state first.
struct JudgePool::Here {
  enum State : int { kRunning, kFinished, kClaimed };
  std::atomic<int> state{kRunning};
  // The caller's, alive until RunHere returns.
  const std::function<void(JudgeRun, Overlap)>* answer = nullptr;
  // Under the watch lock: still among the deadlines, at.
  bool listed = false;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Here>>::iterator at;
  // A claimed run's timeout answer has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
};

JudgePool::JudgePool(std::size_t workers, clock::Clock* clk)
    : clock_(clk == &clock::System() ? nullptr : clk) {
  if (workers == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    workers = std::clamp<std::size_t>(hw / 2, 2, 8);
  }
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
  watchdog_ = std::thread([this] { Watch(); });
}

JudgePool::~JudgePool() {
  {
    std::lock_guard lock(watch_mu_);
    watch_stopping_ = true;
  }
  watch_cv_.notify_all();
  watchdog_.join();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::chrono::steady_clock::time_point JudgePool::Now() const {
  return clock_ != nullptr ? clock_->Now().mono : std::chrono::steady_clock::now();
}

namespace {
constexpr std::chrono::milliseconds kClockLook{1};
}  // namespace

template <typename Pred>
bool JudgePool::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, Pred pred) const {
  if (clock_ == nullptr) return cv.wait_until(lock, deadline, pred);
  while (!pred()) {
    if (Now() >= deadline) return false;
    cv.wait_for(lock, kClockLook);
  }
  return true;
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

namespace {

// Runs work; false when an exception escaped it, after on_panic was told
// its description (an exception of on_panic itself goes no further).
bool RunCatching(const JudgeWork& work, const PanicSink& on_panic) {
  try {
    work();
    return true;
  } catch (...) {
    if (on_panic) {
      const std::string what = DescribeCurrentException();
      try {
        on_panic(what);
      } catch (...) {
      }
    }
    return false;
  }
}

}  // namespace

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
    const bool panicked = !RunCatching(job->work, job->on_panic);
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

void JudgePool::RunHere(const JudgeWork& work, std::chrono::nanoseconds budget, const PanicSink& on_panic,
                        const std::function<void(JudgeRun, Overlap)>& answer) {
  {
    std::unique_lock lock(mu_);
    if (late_ >= threads_.size()) {
      lock.unlock();
      answer(JudgeRun::kTimeout, Overlap::kAfter);
      return;
    }
  }
  auto run = std::make_shared<Here>();
  run->answer = &answer;
  const auto deadline = Now() + budget;
  bool wake = false;
  {
    std::lock_guard lock(watch_mu_);
    run->at = deadlines_.emplace(deadline, run);
    run->listed = true;
    // The watchdog sleeps until its next deadline, which is usually earlier
    // than this one (same budget, earlier frame): no wake-up then.
    if (deadline < watch_at_) {
      watch_at_ = deadline;
      wake = true;
    }
  }
  if (wake) watch_cv_.notify_one();

  const bool panicked = !RunCatching(work, on_panic);
  int running = Here::kRunning;
  if (run->state.compare_exchange_strong(running, Here::kFinished)) {
    {
      std::lock_guard lock(watch_mu_);
      if (run->listed) deadlines_.erase(run->at);
      run->listed = false;
    }
    answer(panicked ? JudgeRun::kPanic : JudgeRun::kDone, Overlap::kAfter);
    return;
  }
  // The timeout was answered at the deadline; the late work ends here.
  {
    std::lock_guard lock(mu_);
    --late_;
  }
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->answered; });
}

void JudgePool::Watch() {
  std::vector<std::shared_ptr<Here>> claimed;
  std::unique_lock lock(watch_mu_);
  while (!watch_stopping_) {
    const auto now = Now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      std::shared_ptr<Here> run = std::move(deadlines_.begin()->second);
      deadlines_.erase(deadlines_.begin());
      run->listed = false;
      // Counted before the claim, so that the caller, which uncounts it
      // once it sees the claim, never takes the count below zero.
      {
        std::lock_guard l(mu_);
        ++late_;
      }
      int running = Here::kRunning;
      if (run->state.compare_exchange_strong(running, Here::kClaimed)) {
        claimed.push_back(std::move(run));
      } else {
        std::lock_guard l(mu_);
        --late_;
      }
    }
    if (!claimed.empty()) {
      lock.unlock();
      for (const std::shared_ptr<Here>& run : claimed) TakeOver(run);
      claimed.clear();
      lock.lock();
      continue;
    }
    if (deadlines_.empty()) {
      watch_at_ = std::chrono::steady_clock::time_point::max();
      watch_cv_.wait(lock);
    } else {
      watch_at_ = deadlines_.begin()->first;
      if (clock_ == nullptr) {
        watch_cv_.wait_until(lock, watch_at_);
      } else {
        watch_cv_.wait_for(lock, kClockLook);
      }
    }
  }
}

void JudgePool::TakeOver(const std::shared_ptr<Here>& run) {
  // The answer may wait (its write, an approval hold): never on the
  // watchdog, and on a thread of its own so that no timeout queues behind
  // another's.
  auto answer = [run] {
    struct Done {
      Here& r;
      ~Done() {
        std::lock_guard lock(r.mu);
        r.answered = true;
        r.cv.notify_all();
      }
    } done{*run};
    (*run->answer)(JudgeRun::kTimeout, Overlap::kDuring);
  };
  try {
    std::thread(answer).detach();
    return;
  } catch (const std::system_error&) {
  }
  // No thread to be had: a worker answers it.
  auto job = std::make_shared<Job>();
  job->work = std::move(answer);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

JudgeRun JudgePool::Run(JudgeWork work, std::chrono::nanoseconds budget, PanicSink on_panic) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->on_panic = std::move(on_panic);
  const auto deadline = Now() + budget;
  std::unique_lock lock(mu_);
  if (late_ >= threads_.size()) return JudgeRun::kTimeout;
  queue_.push_back(job);
  cv_.notify_one();
  if (!WaitUntil(job->done, lock, deadline, [&] { return job->finished; })) {
    job->abandoned = true;
    // Queued work that never started is simply skipped; started work is
    // late until its worker finishes it.
    if (job->started) ++late_;
    return JudgeRun::kTimeout;
  }
  return job->panicked ? JudgeRun::kPanic : JudgeRun::kDone;
}

}  // namespace tovra::hookverdict
