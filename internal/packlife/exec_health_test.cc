#include "internal/packlife/exec_health.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace tovra::packlife {
namespace {

TEST(ExecConfirmHealthJSON, OmitsEmptyKeysButEnabled) {
  ExecConfirmHealth h;
  h.enabled = false;
  EXPECT_EQ(ExecConfirmHealthJSON(h), R"({"enabled":false})");
  h.enabled = true;
  h.label = std::string(kNoVisibilityLabel);
  h.ledger = "/data/exec-confirm.db";
  h.window_seconds = 60;
  h.retention_hours = 72;
  h.rules["r1"] = {.confirmed = 0, .cleared = 0, .unconfirmed = 2, .identity_match = 0};
  EXPECT_EQ(ExecConfirmHealthJSON(h),
            R"({"enabled":true,"label":"unconfirmed: argument hidden; no execution visibility on this OS",)"
            R"("ledger":"/data/exec-confirm.db","window_seconds":60,"retention_hours":72,)"
            R"("rules":{"r1":{"exec_confirmed":0,"exec_cleared":0,"unconfirmed":2,"identity_match":0}}})");
}

TEST(FileTelemetryHealthWithExecConfirm, MergesTheRecordAndTheBlock) {
  clock::Fake clock(std::chrono::system_clock::time_point{});
  ExecConfirmer confirmer(nullptr, clock, false);
  struct Case {
    std::string name;
    std::optional<std::string> record;
    bool with_confirmer;
    std::optional<std::string> want;
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, false, std::nullopt},
      {"record only", R"({"mode":"shadow","roots":2})", false,
       R"({"mode":"shadow","roots":2,"exec_confirm":{"enabled":false}})"},
      {"confirmer only", std::nullopt, true,
       R"({"exec_confirm":{"enabled":true,"label":"unconfirmed: argument hidden; no execution visibility on this OS",)"
       R"("window_seconds":60,"retention_hours":72}})"},
      {"record with a stale block", R"({"exec_confirm":1,"mode":"off"})", false,
       R"({"mode":"off","exec_confirm":{"enabled":false}})"},
      {"record not an object", "[1]", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> record;
    if (c.record) record = *c.record;
    auto got = FileTelemetryHealthWithExecConfirm(record, c.with_confirmer ? &confirmer : nullptr);
    if (c.error) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tovra::packlife
