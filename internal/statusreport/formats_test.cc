#include "internal/statusreport/formats.h"

#include <gtest/gtest.h>

namespace tovra::statusreport {
namespace {

TEST(Formats, Uptime) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "-5s"}, {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3599, "59m 59s"},
      {3600, "1h 0m"}, {86399, "23h 59m"}, {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(FormatUptime(s), want) << s;
}

TEST(Formats, RetryEvery) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0h"}, {59, "59s"}, {60, "1m"}, {90, "90s"}, {120, "2m"}, {300, "5m"},
      {3600, "1h"}, {3660, "1h1m"}, {5400, "1h30m"}, {7200, "2h"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(FormatRetryEvery(s), want) << s;
}

TEST(Formats, DropReasons) {
  EXPECT_EQ(FormatDropReasons({{"b", 1}, {"a", 2}, {"c", 0}}), " (a=2, b=1)");
  EXPECT_EQ(FormatDropReasons({{"c", 0}, {"d", -1}}), "");
  EXPECT_EQ(FormatDropReasons({}), "");
}

TEST(Formats, SpoolLosses) {
  const std::vector<StatusDropLayerRow> layers = {{"overflow_spool", 12, "loss"}, {"offline_buffer", 2, "loss"},
                                                  {"hook_frame_rejected", 9, "loss"}, {"offline_expired", 4, "other"}};
  const std::vector<StatusDropReasonRow> reasons = {{"overflow_spool", "corrupt_line", "loss", 12},
                                                    {"overflow_spool", "open", "refusal", 5}};
  struct Case {
    std::optional<std::vector<StatusDropLayerRow>> layers;
    std::optional<std::vector<StatusDropReasonRow>> reasons;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, reasons, "not reported (daemon predates drops_by_layer)"},
      {layers, std::nullopt, "14 (offline_buffer=2, overflow_spool=12)"},
      {layers, std::vector<StatusDropReasonRow>{}, "0"},
      {layers, reasons, "12 (overflow_spool/corrupt_line=12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSpoolLosses(c.layers, c.reasons), c.want);
}

TEST(Formats, ReasonRows) {
  const std::vector<StatusDropReasonRow> rows = {{"hook_frame_rejected", "bad_length", "r", 3},
                                                 {"hook_anchor_unvouched", "anchor_peer_unknown", "r", 3},
                                                 {"hook_frame_rejected", "malformed_json", "r", 7},
                                                 {"overflow_spool", "corrupt_line", "loss", 9},
                                                 {"hook_frame_rejected", "zero", "r", 0}};
  const std::vector<std::string_view> hook = {"hook_frame_rejected", "hook_anchor_unvouched"};
  EXPECT_EQ(FormatReasonRows(rows, hook, false), "malformed_json=7, anchor_peer_unknown=3, bad_length=3");
  EXPECT_EQ(FormatReasonRows(rows, hook, true),
            "hook_frame_rejected/malformed_json=7, hook_anchor_unvouched/anchor_peer_unknown=3, "
            "hook_frame_rejected/bad_length=3");
  EXPECT_EQ(FormatReasonRows(rows, {"offline_buffer"}, false), "0");
}

TEST(Formats, Truncate) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"short", 80, "short"},     {"abcdef", 6, "abcdef"}, {"abcdefg", 6, "abc..."},
      {"abcdefg", 3, "..."},      {"abcdefg", 0, "..."},   {"\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9..."},
      {"ab\xc3\xa9zzz", 6, "ab..."},
  };
  for (const auto& [in, n, want] : cases) {
    EXPECT_EQ(Truncate(in, n), want) << in << " " << n;
    EXPECT_LE(Truncate(in, n).size(), std::max<std::size_t>(n, 3));
  }
}

TEST(Formats, JoinLaneCauseTable) {
  for (const char* code : {"no_recent_declared_intent", "thin_attributable_sample", "no_declared_intent_supply",
                           "causal_link_failing", "pre_daemon_ancestry", "no_agent_traffic", "declared_intent_expired",
                           "attribution_unclassified", "nil_intent_reached_check"}) {
    EXPECT_TRUE(JoinLaneCauseText(code).has_value()) << code;
  }
  EXPECT_FALSE(JoinLaneCauseText("something_new").has_value());
  EXPECT_EQ(*JoinLaneCauseText("declared_intent_expired"),
            "Declarations existed but aged out before the matching kernel event arrived.\n"
            "      Usually a very busy or heavily loaded machine.");
}

}  // namespace
}  // namespace tovra::statusreport
