#include "internal/intent/scope/tracker.h"

#include <mutex>

namespace tovra::scope {

Tracker::Tracker(std::shared_ptr<Catalog> catalog, int max_sessions, int max_frames, std::chrono::nanoseconds ttl,
                 clock::Clock& clk)
    : catalog_(std::move(catalog)),
      max_sessions_(static_cast<std::size_t>(std::max(max_sessions, 0))),
      max_frames_(static_cast<std::size_t>(std::max(max_frames, 0))),
      ttl_(ttl),
      clock_(clk) {}

Scope Tracker::AddFrame(std::string_view session, intent::Frame frame) {
  if (session.empty()) return {};
  const auto now = clock_.Now().mono;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) {
    for (auto j = sessions_.begin(); j != sessions_.end();) {
      if (now - j->second.last_seen > ttl_) {
        j = sessions_.erase(j);
      } else {
        ++j;
      }
    }
    if (sessions_.size() >= max_sessions_) return {};
    it = sessions_.emplace(std::string(session), Session{}).first;
  }
  Session& s = it->second;
  s.last_seen = now;
  if (s.frames.size() < max_frames_) {
    s.frames.push_back(std::move(frame));
    s.scope = Compile(s.frames, catalog_.get());
    return s.scope;
  }
  ++s.dropped;
  return s.scope;
}

Scope Tracker::ScopeOf(std::string_view session) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session);
  return it == sessions_.end() ? Scope{} : it->second.scope;
}

std::pair<bool, std::optional<Violation>> Tracker::Check(std::string_view session, const Action& a) const {
  if (!OnSurface(a.record)) return {true, std::nullopt};
  return Permits(session.empty() ? Scope{} : ScopeOf(session), a);
}

void Tracker::Forget(std::string_view session) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(session); it != sessions_.end()) sessions_.erase(it);
}

Tracker::Counts Tracker::Stats() const {
  std::shared_lock lock(mu_);
  Counts c;
  c.sessions = sessions_.size();
  for (const auto& [id, s] : sessions_) {
    c.frames += s.frames.size();
    c.dropped += s.dropped;
  }
  return c;
}

}  // namespace tovra::scope
