#include "internal/hookverdict/notices.h"

#include "internal/hooklistener/validate.h"

namespace tovra::hookverdict {

std::int64_t NoticeByteBudget(const hookwire::Verdict& v) {
  hookwire::Verdict bare = v;
  bare.notices.clear();
  auto text = hookwire::MarshalVerdict(bare);
  if (!text) return 0;
  const std::int64_t left = kVerdictNoticeLimit - static_cast<std::int64_t>(text->size());
  return left < 0 ? 0 : left;
}

HookNotices::HookNotices(std::function<std::string(std::string_view)> cloud_session_uuid, clock::Clock* clock)
    : uuid_of_(std::move(cloud_session_uuid)), clock_(clock != nullptr ? clock : &clock::System()) {}

noticequeue::Queue& HookNotices::Queue() {
  std::call_once(once_, [this] {
    queue_ = std::make_unique<noticequeue::Queue>(kNoticeTTL, kNoticesPerSession, kNoticeSessions, *clock_);
    ready_.store(queue_.get());
  });
  return *queue_;
}

void HookNotices::EnqueueNetworkNotice(std::string_view raw_session_id, const hookwire::Notice& n) {
  const std::string key = raw_session_id.empty() || !uuid_of_ ? std::string() : uuid_of_(raw_session_id);
  Queue().Enqueue(key, n);
}

hookwire::Verdict HookNotices::Attach(const hookwire::Event& evt, hookwire::Verdict v, std::string_view session_key) {
  noticequeue::Queue* q = ready_.load();
  if (q == nullptr) return v;
  if (!hooklistener::HookAwaitsVerdict(evt)) return v;
  if (session_key.empty()) return v;
  const std::int64_t budget = NoticeByteBudget(v);
  if (budget < kMinNoticeBudget) return v;
  std::vector<hookwire::Notice> got = q->Drain(session_key, kMaxNoticesPerVerdict, budget);
  if (!got.empty()) v.notices = std::move(got);
  return v;
}

NoticeCounters HookNotices::Snapshot() {
  NoticeCounters c;
  c.queue = Queue().Snapshot();
  return c;
}

}  // namespace tovra::hookverdict
