// The daemon's one notice queue: what an agent should hear about that
// happened outside the hook path (the forward proxy's refusals of its
// requests) is queued per agent session and delivered inside that session's
// next hook verdict, within the verdict frame's size limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/noticequeue/queue.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hookverdict {

// What a verdict may carry besides its notices, below the 65536-byte
// verdict frame.
inline constexpr std::int64_t kVerdictNoticeLimit = 65472;
inline constexpr std::int64_t kMinNoticeBudget = 4406;
inline constexpr int kMaxNoticesPerVerdict = 5;
inline constexpr std::chrono::seconds kNoticeTTL{600};
inline constexpr int kNoticesPerSession = 32;
inline constexpr int kNoticeSessions = 512;

// kVerdictNoticeLimit less the verdict's JSON without notices; 0 when
// negative or not encodable.
std::int64_t NoticeByteBudget(const hookwire::Verdict& v);

struct NoticeCounters {
  noticequeue::Counters queue;
  std::int64_t ttl_seconds = kNoticeTTL.count();
  int max_per_session = kNoticesPerSession;
  int max_per_response = kMaxNoticesPerVerdict;
};

class HookNotices {
 public:
  // cloud_session_uuid: the cloud session id of a raw tracked-session id.
  explicit HookNotices(std::function<std::string(std::string_view)> cloud_session_uuid,
                       clock::Clock* clock = nullptr);

  // Queues one notice under the session of a raw tracked-session id (an
  // empty id is counted as unattributed).
  void EnqueueNetworkNotice(std::string_view raw_session_id, const hookwire::Notice& n);
  // The verdict with its session's queued notices, for a frame that awaits
  // its verdict; session_key is the frame's cloud session id.
  hookwire::Verdict Attach(const hookwire::Event& evt, hookwire::Verdict v, std::string_view session_key);
  NoticeCounters Snapshot();
  // Whether anything was ever queued (the queue exists).
  bool Active() const { return ready_.load() != nullptr; }

 private:
  noticequeue::Queue& Queue();

  std::function<std::string(std::string_view)> uuid_of_;
  clock::Clock* clock_;
  std::once_flag once_;
  std::unique_ptr<noticequeue::Queue> queue_;
  std::atomic<noticequeue::Queue*> ready_{nullptr};
};

}  // namespace tovra::hookverdict
