#include "internal/hookverdict/notices.h"

#include <gtest/gtest.h>

namespace tovra::hookverdict {
namespace {

hookwire::Notice N(std::string summary) {
  hookwire::Notice n;
  n.lane = "network";
  n.summary = std::move(summary);
  return n;
}

hookwire::Event Pre() {
  hookwire::Event e;
  e.tool_name = "Bash";
  return e;
}

std::string Key(std::string_view raw) { return "cloud-" + std::string(raw); }

TEST(HookNotices, DeliveredIntoTheNextAwaitedVerdictOfTheSession) {
  struct Case {
    const char* name;
    int queued;
    std::string phase, tool;
    std::size_t message_bytes;
    std::size_t want;
    std::size_t left;  // for the next awaited verdict
  };
  const std::vector<Case> cases = {
      // Four and one summary folding the other three.
      {"at most five per verdict", 7, "", "Bash", 0, 5, 0},
      {"five fit", 5, "", "Bash", 0, 5, 0},
      {"a post frame leaves them queued", 3, "post", "Bash", 0, 0, 3},
      {"a narrative frame leaves them queued", 3, "", "agent:UserPrompt", 0, 0, 3},
      {"a verdict too large for the notice budget", 3, "", "Bash", 65472 - 4406, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookNotices notices(Key);
    for (int i = 0; i < c.queued; ++i) notices.EnqueueNetworkNotice("raw", N("blocked " + std::to_string(i)));
    hookwire::Event e = Pre();
    e.phase = c.phase;
    e.tool_name = c.tool;
    hookwire::Verdict v = hookwire::Allow();
    v.message = std::string(c.message_bytes, 'm');
    const hookwire::Verdict got = notices.Attach(e, v, "cloud-raw");
    EXPECT_EQ(got.notices.size(), c.want);
    if (c.want > 0) EXPECT_EQ(got.notices.front().summary, "blocked 0");
    EXPECT_EQ(notices.Attach(Pre(), hookwire::Allow(), "cloud-raw").notices.size(), c.left);
  }
}

TEST(HookNotices, UnattributedNoticesAndAQueueNeverUsed) {
  HookNotices never(Key);
  EXPECT_TRUE(never.Attach(Pre(), hookwire::Allow(), "cloud-raw").notices.empty());
  HookNotices notices(Key);
  notices.EnqueueNetworkNotice("", N("lost"));
  const NoticeCounters c = notices.Snapshot();
  EXPECT_EQ(c.queue.unattributed, 1u);
  EXPECT_EQ(c.queue.queued, 0u);
  EXPECT_EQ(c.ttl_seconds, 600);
  EXPECT_EQ(c.max_per_response, 5);
  EXPECT_EQ(NoticeByteBudget(hookwire::Allow()),
            kVerdictNoticeLimit - static_cast<std::int64_t>(hookwire::MarshalVerdict(hookwire::Allow())->size()));
}

}  // namespace
}  // namespace tovra::hookverdict
