#include "internal/task/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovra::task {

using std::chrono::steady_clock;

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<steady_clock::time_point> deadline;

  std::mutex mu;
  std::optional<Error> err;  // set once, under mu
  std::unordered_map<const State*, std::weak_ptr<State>> children;
  std::optional<std::pair<steady_clock::time_point, uint64_t>> timer_key;

  std::stop_source source;
  // Last member: destroyed first, while everything it may touch still lives.
  std::optional<std::stop_callback<std::function<void()>>> on_outer_stop;

  ~State();
};

namespace {

using State = Context::State;

void CancelState(State* s, const Error& err);

// One thread for all deadlines, started by the first context that has one.
// Entries hold weak references: a context that is gone needs no cancelling.
// Never destroyed, so contexts may still be used while the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer();
    return *timer;
  }

  std::pair<steady_clock::time_point, uint64_t> Add(steady_clock::time_point at, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    const auto key = std::make_pair(at, next_id_++);
    const bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(s));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(const std::pair<steady_clock::time_point, uint64_t>& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    std::vector<std::weak_ptr<State>> due;
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = entries_.begin()->first.first;
      if (steady_clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      const auto now = steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) CancelState(s.get(), Error(kErrDeadlineExceeded));
      }
      due.clear();  // may destroy states, which take mu_ themselves
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<steady_clock::time_point, uint64_t>, std::weak_ptr<State>> entries_;
  uint64_t next_id_ = 0;
};

void CancelState(State* s, const Error& err) {
  std::unordered_map<const State*, std::weak_ptr<State>> kids;
  std::optional<std::pair<steady_clock::time_point, uint64_t>> timer_key;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    kids.swap(s->children);
    timer_key.swap(s->timer_key);
  }
  if (timer_key) DeadlineTimer::Get().Remove(*timer_key);
  s->source.request_stop();
  for (auto& [raw, weak] : kids) {
    if (auto kid = weak.lock()) CancelState(kid.get(), err);
  }
  if (s->parent) {
    std::lock_guard lock(s->parent->mu);
    s->parent->children.erase(s);
  }
}

// Lazily notices a passed deadline, so Done() is exact even before the timer
// thread gets to it.
bool CheckDone(State* s) {
  std::optional<steady_clock::time_point> deadline;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return true;
    deadline = s->deadline;
  }
  if (deadline && steady_clock::now() >= *deadline) {
    CancelState(s, Error(kErrDeadlineExceeded));
    return true;
  }
  return false;
}

}  // namespace

Context::State::~State() {
  on_outer_stop.reset();
  if (timer_key) DeadlineTimer::Get().Remove(*timer_key);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
}

Context NewChild(const Context& parent, std::optional<steady_clock::time_point> deadline, std::stop_token stop) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  const auto parent_deadline = parent.Deadline();
  bool own_timer = deadline.has_value();
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) {
    deadline = parent_deadline;
    own_timer = false;  // the parent's expiry reaches this child
  }
  s->deadline = deadline;
  if (State* p = parent.state_.get()) {
    std::optional<Error> parent_err;
    {
      std::lock_guard lock(p->mu);
      if (p->err) {
        parent_err = p->err;
      } else {
        p->children.emplace(s.get(), s);
      }
    }
    if (parent_err) {
      CancelState(s.get(), *parent_err);
      return Context(std::move(s));
    }
  }
  if (own_timer) {
    if (steady_clock::now() >= *deadline) {
      CancelState(s.get(), Error(kErrDeadlineExceeded));
    } else {
      auto key = DeadlineTimer::Get().Add(*deadline, s);
      bool already_done;
      {
        std::lock_guard lock(s->mu);
        already_done = s->err.has_value();
        if (!already_done) s->timer_key = key;
      }
      if (already_done) DeadlineTimer::Get().Remove(key);
    }
  }
  if (stop.stop_possible()) {
    std::weak_ptr<State> weak = s;
    std::function<void()> fn = [weak] {
      if (auto st = weak.lock()) CancelState(st.get(), Error(kErrCanceled));
    };
    // Runs at once when stop was already requested.
    s->on_outer_stop.emplace(std::move(stop), std::move(fn));
  }
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (state_) CancelState(state_.get(), Error(kErrCanceled));
}

std::stop_token Context::stop_token() const {
  if (!state_) return {};
  return state_->source.get_token();
}

bool Context::Done() const { return state_ && CheckDone(state_.get()); }

std::optional<Error> Context::Err() const {
  if (!state_ || !CheckDone(state_.get())) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<steady_clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  const auto left = *d - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Context Background() { return Context(); }

Context WithCancel(const Context& parent) { return NewChild(parent, std::nullopt, {}); }

Context WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  const auto now = steady_clock::now();
  // Saturate instead of overflowing for huge timeouts.
  const auto room = steady_clock::time_point::max() - now;
  if (d >= room) return NewChild(parent, std::nullopt, {});
  return NewChild(parent, now + std::chrono::duration_cast<steady_clock::duration>(d), {});
}

Context WithDeadline(const Context& parent, steady_clock::time_point deadline) {
  return NewChild(parent, deadline, {});
}

Context WithStopToken(const Context& parent, std::stop_token stop) {
  return NewChild(parent, std::nullopt, std::move(stop));
}

Status WaitUntil(const Context& ctx, steady_clock::time_point t) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto limit = t;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const std::stop_token token = ctx.stop_token();
  while (steady_clock::now() < limit && !token.stop_requested()) {
    cv.wait_until(lock, token, limit, [] { return false; });
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  const auto now = steady_clock::now();
  if (d >= steady_clock::time_point::max() - now) return WaitUntil(ctx, steady_clock::time_point::max());
  return WaitUntil(ctx, now + std::chrono::duration_cast<steady_clock::duration>(d));
}

}  // namespace tovra::task
