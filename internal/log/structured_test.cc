#include "internal/log/structured.h"

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"

namespace tovra::log {
namespace {

TEST(StructuredLogger, OneJSONLinePerCallWithAttachedAttributesFirst) {
  auto cap = std::make_shared<CaptureWriter>();
  StructuredLogger l = StructuredLogger(cap).With("component", "eslistener");
  l.SetClockForTesting([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); });
  l.Warn("stale \"file\"\n", {{"path", "/x<y>"}, {"handlers", std::uint64_t{2}}, {"accept_loop", false}});
  l.Debug("below the level");
  ASSERT_EQ(cap->Writes().size(), 1u);
  EXPECT_EQ(cap->Writes()[0],
            "{\"time\":\"2026-01-01T00:00:00Z\",\"level\":\"WARN\",\"msg\":\"stale \\\"file\\\"\\n\","
            "\"component\":\"eslistener\",\"path\":\"/x<y>\",\"handlers\":2,\"accept_loop\":false}\n");
}

TEST(StructuredLogger, FailingDestinationDoesNotFailTheCaller) {
  auto cap = std::make_shared<CaptureWriter>();
  cap->FailWith("disk full");
  StructuredLogger l(cap);
  l.Error("x");
  EXPECT_EQ(cap->Writes().size(), 1u);
}

}  // namespace
}  // namespace tovra::log
