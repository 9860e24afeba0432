// The workers that run the hook judges under the frame's budget. Starting a
// thread per frame costs more than the judges themselves, so a few threads
// are started once and reused. A judge that overruns the budget runs on to
// its end on its worker, but late work is bounded: while every worker is
// still busy with a frame whose caller has stopped waiting, a new frame is
// answered with the timeout at once instead of queueing behind them, so
// crafted input cannot pile up work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::hookverdict {

enum class JudgeRun { kDone, kTimeout, kPanic };

// One unit of judge work; what it computes it leaves in its own state.
using JudgeWork = std::function<void()>;
// Told the panic's description (an exception's text, or its type name).
using PanicSink = std::function<void(const std::string& description)>;

class JudgePool {
 public:
  // workers 0 takes a small default from the machine's cores.
  explicit JudgePool(std::size_t workers = 0);
  ~JudgePool();
  JudgePool(const JudgePool&) = delete;
  JudgePool& operator=(const JudgePool&) = delete;

  // Runs work on a worker and waits at most budget. work must own (or
  // share) everything it touches: on a timeout it may run on after Run has
  // returned. An exception escaping work is the panic outcome; on_panic is
  // called on the worker with its description before Run learns of it.
  JudgeRun Run(JudgeWork work, std::chrono::nanoseconds budget, PanicSink on_panic = nullptr);

  std::size_t workers() const { return threads_.size(); }
  // Workers now busy with work whose caller stopped waiting.
  std::size_t late() const;

 private:
  struct Job;
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t late_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// What a caught exception says: std::exception's text, else its type name.
std::string DescribeCurrentException();

}  // namespace tovra::hookverdict
