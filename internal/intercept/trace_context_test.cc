#include "internal/intercept/trace_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"

namespace tovra::intercept {
namespace {

TEST(TraceHeader, Forms) {
  struct Case {
    std::string value;
    bool ok;
    std::string id;
    int depth;
  };
  const std::vector<Case> cases = {
      {"abc.7", true, "abc", 7},     {"abc.", true, "abc.", 0},   {"abc.x", true, "abc.x", 0},
      {"a.b.-2", true, "a.b", -2},   {"  u.3 \t", true, "u", 3},  {"nodot", true, "nodot", 0},
      {"t.+4", true, "t", 4},        {"t.+-4", true, "t.+-4", 0}, {"", false, "", 0},
      {"   ", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<TraceContext> t = ParseTraceHeader(c.value);
    ASSERT_EQ(t.has_value(), c.ok) << c.value;
    if (!t) continue;
    EXPECT_EQ(t->trace_id, c.id) << c.value;
    EXPECT_EQ(t->depth, c.depth) << c.value;
  }
  TraceContext u{"u", 2};
  EXPECT_EQ(u.String(), "u.2");
  EXPECT_EQ(u.Child().String(), "u.3");
}

TEST(NewTraceContext, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::optional<TraceContext> t = NewTraceContext();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->trace_id.size(), 36u);
    EXPECT_EQ(t->trace_id[14], '4');
    EXPECT_NE(std::string("89ab").find(t->trace_id[19]), std::string::npos);
    EXPECT_EQ(t->depth, 0);
    seen.insert(t->trace_id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A failing random source costs the request its new trace, not the process.
TEST(NewTraceContext, FailingRandomSourceGoesOn) {
  auto capture = std::make_shared<log::CaptureWriter>();
  std::shared_ptr<log::Writer> before = log::CurrentWriter();
  log::SetWriter(capture);
  SetTraceRandomForTest([](std::size_t) -> Result<crypto::Secret> { return Fail("getrandom: no entropy"); });
  EXPECT_FALSE(NewTraceContext());
  SetTraceRandomForTest(nullptr);
  EXPECT_TRUE(NewTraceContext());
  log::SetWriter(before);
  int lines = 0;
  for (const std::string& w : capture->Writes()) lines += w.find("without a new trace") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace tovra::intercept
