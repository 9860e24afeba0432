#include "internal/daemon/api_view_providers.h"

#include <gtest/gtest.h>

namespace tovra::daemon {
namespace {

TEST(RecentEventRecordTest, NamesTheLiveViewsKeysInByteOrder) {
  cloud::TovraEvent e;
  e.event_id = "ev-1";
  e.timestamp = cloud::EventTime{.unix_seconds = 1'800'000'000, .nanos = 120'000'000};
  e.source = "proxy";
  e.platform = "claude-code";
  e.action_type = "MCP_TOOL_CALL";
  e.tool_name = "Bash";
  e.decision = "ALLOW";
  e.session_id = "s-1";
  e.agent_id = "not listed";
  e.labels = {{"z", "1"}, {"a", "<b>"}};
  EXPECT_EQ(RecentEventRecord(e),
            R"({"action_type":"MCP_TOOL_CALL","decision":"ALLOW","event_id":"ev-1",)"
            R"("labels":{"a":"\u003cb\u003e","z":"1"},"platform":"claude-code","session_id":"s-1","signing_id":"",)"
            R"("source":"proxy","timestamp":"2027-01-15T08:00:00.12Z","tool_name":"Bash"})");
}

}  // namespace
}  // namespace tovra::daemon
