// Hook-only agent sessions: where the session tracker owns no root process
// the agent's own session id is the only stable name of its session, so hook
// and proxy events meet under CloudSessionUUID of that id, and the session is
// declared to the cloud by its first recorded hook frame (nothing else
// would declare it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/cloud/event.h"

namespace tovra::hookonly {

// The sessions already declared in this daemon run, at most kMaxSessions.
class UntrackedSessionSet {
 public:
  static constexpr std::size_t kMaxSessions = 4096;

  struct Step {
    std::string word;  // "session_start", "session_resume" or empty
    std::string platform;
    std::string working_dir;
    bool send = false;
  };
  // Merges what a frame tells of the session into what is remembered: a
  // value once remembered is kept, later frames only fill empty fields.
  Step Next(const std::string& key, std::string_view platform, std::string_view working_dir);
  // Whether the session is remembered with both fields known: no later frame
  // can change it, so its frames need no masking at all.
  bool Settled(const std::string& key);

 private:
  struct Identity {
    std::string platform;
    std::string working_dir;
    bool operator==(const Identity&) const = default;
  };
  std::mutex mu_;
  std::optional<std::unordered_map<std::string, Identity>> sent_;
};

// The cloud session id of an event the forward proxy saw on the wire.
// tracked_cloud_id: the cloud id of the tracked session owning the pid, when
// one does.
std::string ResolveWireSessionID(bool tracker_mints_roots, const std::optional<std::string>& tracked_cloud_id,
                                 std::string_view proxy_session_id, std::string_view fallback,
                                 std::string_view harness_session_id);

// What the declaration needs of one recorded hook frame.
struct HookFrameFacts {
  std::string platform;
  std::string session_id;
  std::string cwd;
  std::string project_dir;
  bool has_sender = false;  // the frame's anchor has a tracked session
};

// The masking of one working directory: the masked value and whether the
// masking failed closed. Absent when the daemon has no masker.
using PathMasker = std::function<std::pair<std::string, bool>(std::string_view path)>;

// The path when masking leaves it exactly as it is; empty when masking would
// change or cut it, when it failed, and while no masker exists (an unmasked
// directory is never declared).
std::string MaskedHookPath(std::string_view path, const PathMasker& masker);

using EnqueueFunc = std::function<void(cloud::TovraEvent)>;

// Declares a hook-only session on its first recorded frame, and again
// ("session_resume") when a later frame fills in a platform or directory
// that was unknown. Without a forwarder (enqueue absent) nothing is sent and
// nothing remembered.
void DeclareUntrackedHookSession(UntrackedSessionSet& set, bool tracker_mints_roots, const std::string& cloud_session_id,
                                 const HookFrameFacts& frame, const PathMasker& masker, const EnqueueFunc& enqueue);

}  // namespace tovra::hookonly
