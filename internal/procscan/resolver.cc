#include "internal/procscan/resolver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace tovra::procscan {
namespace {

Result<std::string> RealPath(const std::string& path, std::stop_token) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(Error::FromErrno(errno, "lstat " + path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

ScriptResolver::ScriptResolver(Options options) : options_(std::move(options)) {
  if (!options_.resolve) options_.resolve = RealPath;
  if (options_.slots < 1) options_.slots = 1;
}

ScriptResolver::~ScriptResolver() {
  Stop();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // jthread's destructor joins.
}

void ScriptResolver::Stop() { stop_.request_stop(); }

std::chrono::system_clock::time_point ScriptResolver::Now() {
  return options_.clock != nullptr ? options_.clock->Now().wall : std::chrono::system_clock::now();
}

std::size_t ScriptResolver::RecordCount() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void ScriptResolver::PruneLocked() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    bool done;
    {
      std::lock_guard g(it->second->mu);
      done = it->second->done;
    }
    it = done ? calls_.erase(it) : std::next(it);
  }
}

Result<std::shared_ptr<ScriptResolver::Call>> ScriptResolver::StartOrJoin(const std::string& path) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) return Fail(Error(kErrCanceled));
  const auto now = Now();
  if (auto it = calls_.find(path); it != calls_.end()) {
    std::shared_ptr<Call> c = it->second;
    std::lock_guard g(c->mu);
    if (!c->done) return c;
    if (now - c->done_at < kResolveCacheTTL) return c;
    calls_.erase(it);
  }
  if (busy_ >= options_.slots) return Fail(Error(kErrResolverBusy));
  ++busy_;
  if (calls_.size() >= kResolvePruneAt) PruneLocked();
  std::erase_if(workers_, [](const Worker& w) { return w.finished->load(); });
  auto c = std::make_shared<Call>();
  c->started = now;
  calls_[path] = c;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{finished, std::jthread([this, path, c, finished](std::stop_token) {
                              Run(stop_.get_token(), path, c);
                              finished->store(true);
                            })});
  return c;
}

void ScriptResolver::Run(std::stop_token stop, std::string path, std::shared_ptr<Call> call) {
  Result<std::string> r = options_.resolve(path, stop);
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  const auto at = Now();
  {
    std::lock_guard g(call->mu);
    if (r) {
      call->real = std::move(*r);
    } else {
      call->err = r.error();
    }
    call->done_at = at;
    call->done = true;
  }
  call->cv.notify_all();
}

Result<std::string> ScriptResolver::Resolve(const task::Context& ctx, const std::string& path) {
  auto started = StartOrJoin(path);
  if (!started) return Fail(started.error());
  std::shared_ptr<Call> c = *started;
  auto wake = [c] {
    { std::lock_guard g(c->mu); }
    c->cv.notify_all();
  };
  // Registered before the wait takes the lock: a callback that runs at once
  // (an already-ended context) must not find the lock held by this thread.
  std::stop_callback on_ctx(ctx.stop_token(), wake);
  std::stop_callback on_stop(stop_.get_token(), wake);
  std::unique_lock lk(c->mu);
  auto result = [&]() -> Result<std::string> {
    if (c->err) return Fail(*c->err);
    return c->real;
  };
  if (c->done) return result();
  const auto elapsed = Now() - c->started;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.timeout - elapsed);
  const bool woke = c->cv.wait_until(lk, deadline, [&] { return c->done || ctx.Done() || stop_.stop_requested(); });
  if (c->done) return result();
  if (woke && ctx.Done()) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  if (woke) return Fail(Error(kErrCanceled));
  return Fail(Error(kErrResolveTimeout));
}

}  // namespace tovra::procscan
