// The per-session scope tracker: each live session's frames (in arrival
// order) and compiled scope, bounded in sessions, frames per session and
// age. One reader-writer lock; Permits works on copies.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/intent/scope/catalog.h"
#include "internal/intent/scope/scope.h"

namespace tovra::scope {

class Tracker {
 public:
  Tracker(std::shared_ptr<Catalog> catalog, int max_sessions, int max_frames, std::chrono::nanoseconds ttl,
          clock::Clock& clk = clock::System());

  // The session's new compiled scope (the zero scope when the tracker is
  // full or the id empty).
  Scope AddFrame(std::string_view session, intent::Frame frame);
  Scope ScopeOf(std::string_view session) const;
  std::pair<bool, std::optional<Violation>> Check(std::string_view session, const Action& a) const;
  void Forget(std::string_view session);
  struct Counts {
    std::size_t sessions = 0, frames = 0, dropped = 0;
  };
  Counts Stats() const;
  const std::shared_ptr<Catalog>& CatalogRef() const { return catalog_; }

 private:
  struct Session {
    std::vector<intent::Frame> frames;
    Scope scope;
    std::chrono::steady_clock::time_point last_seen;
    std::size_t dropped = 0;
  };
  std::shared_ptr<Catalog> catalog_;
  std::size_t max_sessions_, max_frames_;
  std::chrono::nanoseconds ttl_;
  clock::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace tovra::scope
