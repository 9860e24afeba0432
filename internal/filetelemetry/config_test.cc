#include "internal/filetelemetry/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::filetelemetry {
namespace {

TEST(ParseMode, ExactWordsOnly) {
  EXPECT_EQ(ParseMode("off"), Mode("off"));
  EXPECT_EQ(ParseMode("enforce"), Mode("enforce"));
  EXPECT_EQ(ParseMode("shadow"), Mode("shadow"));
  EXPECT_EQ(ParseMode(""), Mode("shadow"));
  for (std::string_view bad : {"Off", " off", "ENFORCE", "true"}) {
    auto m = ParseMode(bad);
    ASSERT_FALSE(m) << bad;
  }
  EXPECT_EQ(ParseMode("Off").error().Text(),
            "file_telemetry mode must be exactly \"off\", \"shadow\" or \"enforce\", got \"Off\"");
}

TEST(Validate, BoundsInFieldOrder) {
  EXPECT_TRUE(Validate(DefaultConfig()));
  struct Case {
    void (*mutate)(Config&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Config& c) { c.noise_filter = ""; }, "noise_filter: invalid mode \"\""},
      {[](Config& c) { c.aggregation = "x"; }, "aggregation: invalid mode \"x\""},
      {[](Config& c) { c.kernel_mute = "Off"; }, "kernel_mute: invalid mode \"Off\""},
      {[](Config& c) { c.prefix_depth = 0; }, "aggregation_prefix_depth must be 1..16, got 0"},
      {[](Config& c) { c.window = std::chrono::seconds(301); },
       "aggregation_window_seconds must be 1..300, got 5m1s"},
      {[](Config& c) { c.window = std::chrono::milliseconds(500); },
       "aggregation_window_seconds must be 1..300, got 500ms"},
      {[](Config& c) { c.max_prefixes = 65537; }, "aggregation_max_prefixes must be 1..65536, got 65537"},
      {[](Config& c) { c.max_live_keys = 0; }, "max live keys must be >= 1, got 0"},
      {[](Config& c) { c.sample_paths = 65; }, "sample_paths must be 0..64, got 65"},
      {[](Config& c) { c.max_distinct_paths = 0; }, "max distinct paths must be >= 1, got 0"},
      {[](Config& c) {
         c.prefix_depth = 0;
         c.sample_paths = -1;
       },
       "aggregation_prefix_depth must be 1..16, got 0"},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    c.mutate(cfg);
    Status s = Validate(cfg);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tovra::filetelemetry
