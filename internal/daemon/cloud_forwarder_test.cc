#include "internal/daemon/cloud_forwarder.h"

#include <gtest/gtest.h>

namespace tovra::daemon {
namespace {

TEST(DropEvent, OneEventPerBucketWithStableIDs) {
  const auto start = std::chrono::system_clock::from_time_t(1700000000);
  const auto end = start + std::chrono::seconds(1);
  auto e = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 3, start, end);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->action_type, "EVENT_DROPPED");
  EXPECT_EQ(e->source, "ingestion");
  EXPECT_TRUE(e->event_id.starts_with("drop_")) << e->event_id;
  EXPECT_EQ(e->event_id.size(), 5u + 24u);
  EXPECT_EQ(e->labels.at("class"), "loss");
  EXPECT_EQ(e->labels.at("count"), "3");
  EXPECT_EQ(e->labels.at("window_start_ms"), "1700000000000");
  EXPECT_EQ(e->labels.at("window_end_ms"), "1700000001000");
  EXPECT_EQ(e->labels.at("orig_action_type"), "TOOL_CALL");
  auto same = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 9, start, end);
  EXPECT_EQ(same->event_id, e->event_id);
  auto later = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 3, end, end);
  EXPECT_NE(later->event_id, e->event_id);
  EXPECT_FALSE(DropEvent("ingest_rejected", "x", "EVENT_DROPPED", drops::Class::kLoss, 1, start, end));
}

}  // namespace
}  // namespace tovra::daemon
