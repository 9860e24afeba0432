// Endpoint process events keep the process tree current between scans.
#include "internal/unisession/tracker.h"

namespace tovra::unisession {

void Tracker::HandleESEvent(ESEvent e) {
  std::unique_lock lock(mu_);
  auto touch = [&](Session& s) { s.last_event = e.timestamp; };
  auto fill_wd = [&](Session& s) {
    if (s.working_dir.empty() && !e.cwd.empty()) s.working_dir = e.cwd;
  };
  if (e.type == "exec") {
    if (!e.agent_matched) return;
    if (Session* s = LiveLocked(e.pid)) {
      s->action_count++;
      touch(*s);
      if (s->signing_id.empty() && !e.signing_id.empty()) {
        s->signing_id = e.signing_id;
        s->team_id = e.team_id;
      }
      fill_wd(*s);
      return;
    }
    const std::int64_t r = FindRootLocked(e.ppid);
    if (r > 0 && AttachChildLocked(e.pid, r)) {
      if (Session* s = LiveLocked(r)) {
        s->action_count++;
        touch(*s);
        fill_wd(*s);
      }
    }
    return;
  }
  if (e.type == "fork") {
    std::int64_t r = FindRootLocked(e.pid);
    if (r < 1) {
      r = FindRootLocked(e.ppid);
      if (r > 0 && AttachChildLocked(e.pid, r)) {
        if (Session* s = LiveLocked(r)) touch(*s);
      }
      return;
    }
    if (!by_root_.contains(e.pid) && AttachChildLocked(e.pid, r)) {
      if (Session* s = LiveLocked(r)) touch(*s);
    }
    return;
  }
  if (e.type == "exit") {
    if (Session* s = LiveLocked(e.pid)) {
      s->action_count += e.CarriedWrites();
      if (!s->child_pids.empty()) {
        s->state = std::string(kStateDraining);
        touch(*s);
        return;
      }
      EndSessionLocked(e.pid, Now(), /*unmap_children=*/false);
      return;
    }
    auto ci = by_child_.find(e.pid);
    if (ci == by_child_.end()) return;
    const std::int64_t r = ci->second;
    UnmapChildLocked(e.pid);
    Session* s = LiveLocked(r);
    if (s == nullptr) return;
    s->action_count += e.CarriedWrites();
    s->child_pids.erase(e.pid);
    touch(*s);
    if (s->state == kStateDraining && s->child_pids.empty()) EndSessionLocked(r, Now(), false);
    return;
  }
  const std::int64_t r = FindRootLocked(e.pid);
  Session* s = r > 0 ? LiveLocked(r) : nullptr;
  if (s == nullptr) return;
  s->action_count += e.CarriedWrites() + e.CarriedReads() + 1;
  touch(*s);
  MaybeEmitResumeLocked(*s);
}

}  // namespace tovra::unisession
