#include "internal/hookonly/untracked.h"

#include "internal/cloud/event_time.h"
#include "internal/ids/event_id.h"
#include "internal/pipeline/mapper.h"
#include "internal/unisession/session_ids.h"

namespace tovra::hookonly {

UntrackedSessionSet::Step UntrackedSessionSet::Next(const std::string& key, std::string_view platform,
                                                    std::string_view working_dir) {
  std::lock_guard l(mu_);
  const Identity* known = nullptr;
  if (sent_) {
    if (auto it = sent_->find(key); it != sent_->end()) known = &it->second;
  }
  Identity merged;
  merged.platform = known && !known->platform.empty() ? known->platform : std::string(platform);
  merged.working_dir = known && !known->working_dir.empty() ? known->working_dir : std::string(working_dir);
  if (known) {
    if (merged == *known) return Step{"", known->platform, known->working_dir, false};
    (*sent_)[key] = merged;
    return Step{"session_resume", merged.platform, merged.working_dir, true};
  }
  if (!sent_ || sent_->size() >= kMaxSessions) sent_.emplace();
  (*sent_)[key] = merged;
  return Step{"session_start", merged.platform, merged.working_dir, true};
}

bool UntrackedSessionSet::Settled(const std::string& key) {
  std::lock_guard l(mu_);
  if (!sent_) return false;
  auto it = sent_->find(key);
  return it != sent_->end() && !it->second.platform.empty() && !it->second.working_dir.empty();
}

std::string ResolveWireSessionID(bool tracker_mints_roots, const std::optional<std::string>& tracked_cloud_id,
                                 std::string_view proxy_session_id, std::string_view fallback,
                                 std::string_view harness_session_id) {
  if (!tracker_mints_roots && !harness_session_id.empty() && !tracked_cloud_id) {
    return unisession::CloudSessionUUID(harness_session_id);
  }
  if (tracked_cloud_id) return *tracked_cloud_id;
  if (!proxy_session_id.empty()) return unisession::CloudSessionUUID(proxy_session_id);
  return std::string(fallback);
}

std::string MaskedHookPath(std::string_view path, const PathMasker& masker) {
  if (path.empty() || !masker) return "";
  auto [masked, failed] = masker(path);
  if (failed || masked != path) return "";
  return std::string(path);
}

void DeclareUntrackedHookSession(UntrackedSessionSet& set, bool tracker_mints_roots, const std::string& cloud_session_id,
                                 const HookFrameFacts& frame, const PathMasker& masker, const EnqueueFunc& enqueue) {
  if (tracker_mints_roots || frame.has_sender || frame.session_id.empty() || cloud_session_id.empty()) return;
  if (cloud_session_id != unisession::CloudSessionUUID(frame.session_id)) return;
  if (!enqueue) return;
  if (set.Settled(cloud_session_id)) return;
  const std::string& dir = frame.project_dir.empty() ? frame.cwd : frame.project_dir;
  auto step = set.Next(cloud_session_id, frame.platform, MaskedHookPath(dir, masker));
  if (!step.send) return;
  cloud::TovraEvent ev;
  ev.schema_version = 2;
  ev.event_id = ids::NewEventID();
  ev.org_id = pipeline::DefaultMapperConfig().org_id;
  ev.timestamp = cloud::EventTime::Now();
  ev.source = "session";
  ev.session_id = cloud_session_id;
  ev.platform = step.platform;
  ev.session_event = step.word;
  ev.working_dir = step.working_dir;
  enqueue(std::move(ev));
}

}  // namespace tovra::hookonly
