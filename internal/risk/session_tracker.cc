#include "internal/risk/session_tracker.h"

#include <algorithm>
#include <limits>

namespace tovra::risk {

SessionTracker::SessionTracker(clock::Clock& clock, int max_actions, std::chrono::nanoseconds window,
                               bool start_sweep)
    : clock_(clock),
      max_actions_(max_actions <= 0 ? kDefaultMaxActions : max_actions),
      window_(window <= std::chrono::nanoseconds::zero() ? kDefaultSessionWindow : window) {
  if (start_sweep) sweeper_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

SessionTracker::~SessionTracker() { Stop(); }

void SessionTracker::Stop() {
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  wake_.notify_all();
  sweeper_.join();
}

void SessionTracker::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mu_);
      wake_.wait_for(lock, stop, window_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Sweep();
  }
}

void SessionTracker::Record(std::string_view key, std::string_view action) {
  const Mono now = clock_.Now().mono;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxTrackedKeys) {
      // Evict the key whose last action is the oldest (an empty one first).
      auto victim = sessions_.end();
      Mono at = Mono::max();
      for (auto s = sessions_.begin(); s != sessions_.end(); ++s) {
        Mono last = s->second.times.empty() ? Mono::min() : s->second.times.back();
        if (victim == sessions_.end() || last < at) {
          at = last;
          victim = s;
        }
      }
      if (victim != sessions_.end()) sessions_.erase(victim);
    }
    it = sessions_.emplace(std::string(key), Window{}).first;
  }
  Window& w = it->second;
  if (static_cast<int>(w.actions.size()) >= max_actions_) {
    w.actions.pop_front();
    w.times.pop_front();
  }
  w.actions.emplace_back(action);
  w.times.push_back(now);
}

std::vector<std::string> SessionTracker::Recent(std::string_view key) {
  const Mono cutoff = clock_.Now().mono - window_;
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end()) return {};
  const Window& w = it->second;
  std::size_t i = 0;
  while (i < w.times.size() && !(w.times[i] > cutoff)) ++i;
  return std::vector<std::string>(w.actions.begin() + static_cast<std::ptrdiff_t>(i), w.actions.end());
}

BurstResult SessionTracker::DetectDelegationBurst(std::string_view key) {
  const Mono cutoff = clock_.Now().mono - kDelegationBurstWindow;
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end() || static_cast<int>(it->second.times.size()) < kDelegationBurstThreshold) return {};
  int n = static_cast<int>(std::count_if(it->second.times.begin(), it->second.times.end(),
                                         [&](Mono t) { return t > cutoff; }));
  return {n, n >= kDelegationBurstThreshold};
}

double SessionTracker::ActionRate(std::string_view key) {
  const Mono cutoff = clock_.Now().mono - window_;
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end() || it->second.times.size() < 2) return 0;
  std::vector<Mono> recent;
  for (Mono t : it->second.times) {
    if (t > cutoff) recent.push_back(t);
  }
  if (recent.size() < 2 || recent.back() == recent.front()) return 0;
  double secs = std::chrono::duration<double>(recent.back() - recent.front()).count();
  return static_cast<double>(recent.size()) / secs;
}

double SessionTracker::TemporalCorrelation(std::string_view a, std::string_view b) {
  std::shared_lock lock(mu_);
  auto ia = sessions_.find(std::string(a));
  auto ib = sessions_.find(std::string(b));
  if (ia == sessions_.end() || ib == sessions_.end() || ia->second.times.empty() ||
      ib->second.times.empty()) {
    return 0;
  }
  const Mono first_b = ib->second.times.front();
  bool found = false;
  std::chrono::nanoseconds gap = std::chrono::nanoseconds::max();
  for (Mono t : ia->second.times) {
    if (t < first_b) {
      found = true;
      gap = std::min(gap, std::chrono::nanoseconds(first_b - t));
    }
  }
  using std::chrono::seconds;
  if (!found || gap >= seconds(60)) return 0;
  if (gap < seconds(1)) return 0.5;
  if (gap < seconds(5)) return 0.4;
  if (gap < seconds(30)) return 0.3;
  return 0.2;
}

void SessionTracker::Sweep() {
  const Mono cutoff = clock_.Now().mono - window_;
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) {
    return kv.second.times.empty() || kv.second.times.back() < cutoff;
  });
}

std::size_t SessionTracker::Size() {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace tovra::risk
