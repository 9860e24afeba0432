#include "internal/packlife/exec_report.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/execconfirm/store.h"
#include "internal/testutil/temp_env.h"

namespace tovra::packlife {
namespace {

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 12 / 1));

TEST(ReportExecConfirm, NoLedgerGivesNoSection) {
  testutil::TempEnv env;
  const ExecReportResult r = ReportExecConfirm(env.Path("data").string(), kT0, false);
  EXPECT_FALSE(r.section);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(ExecReportOffLine(),
            "exec confirmation: off (no ledger in the data dir; file_telemetry.exec_confirm is off by default)\n");
}

TEST(ReportExecConfirm, CountsRatesAndOrderAgainstARealLedger) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  auto store = execconfirm::OpenExecConfirmStore(dir);
  ASSERT_TRUE(store) << store.error().Text();
  int n = 0;
  auto add = [&](std::string rule, std::string outcome, std::string reason, std::string via = "") {
    execconfirm::ExecConfirmation row;
    row.finding_id = "f" + std::to_string(++n);
    row.rule_id = rule;
    row.created_at = kT0 + std::chrono::minutes(n);
    row.window_until = row.created_at + std::chrono::seconds(60);
    row.expires_at = row.created_at + std::chrono::hours(72);
    auto id = (*store)->Insert(row);
    ASSERT_TRUE(id);
    if (!outcome.empty()) {
      execconfirm::ExecSettlement s{.outcome = outcome, .reason = reason, .via = via};
      ASSERT_TRUE((*store)->Settle(*id, s));
    }
  };
  for (int i = 0; i < 3; ++i) add("a", "exec-confirmed", "literal", "name");
  add("a", "exec-cleared", "clean_miss", "identity");
  add("b", "exec-confirmed", "literal", "name");
  add("b", "exec-confirmed", "literal", "name");
  add("b", "exec-cleared", "clean_miss", "name");
  add("b", "", "");
  add("c", "unconfirmed", "argv_missing");
  add("d", "unconfirmed", "argv_missing");
  (void)(*store)->Close();

  const ExecReportResult r = ReportExecConfirm(dir, kT0, false);
  ASSERT_TRUE(r.section);
  const ExecReport& s = *r.section;
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.label, "unconfirmed: argument hidden; no execution visibility on this OS");
  ASSERT_EQ(s.by_rule.size(), 4u);
  EXPECT_EQ(s.by_rule[0].rule_id, "a");
  EXPECT_EQ(s.by_rule[0].confirmed_rate_pct, 75.0);
  EXPECT_EQ(s.by_rule[0].identity_match, 1);
  EXPECT_EQ(s.by_rule[1].rule_id, "b");
  EXPECT_EQ(s.by_rule[1].confirmed_rate_pct, 66.67);
  EXPECT_EQ(s.by_rule[1].pending, 1);
  EXPECT_EQ(s.by_rule[2].rule_id, "c");  // tie on total: byte order
  EXPECT_FALSE(s.by_rule[2].confirmed_rate_pct);

  std::ostringstream text;
  PrintReportExecConfirm(text, s);
  EXPECT_NE(text.str().find("  " + fmt::format("{:<60}", "b") + "          2        1            0        1    67%"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("      -"), std::string::npos);

  // Nothing in the window: no rows, by_rule null.
  const ExecReportResult later = ReportExecConfirm(dir, kT0 + std::chrono::hours(1), true);
  ASSERT_TRUE(later.section);
  EXPECT_EQ(later.section->rows, 0);
  json::Writer w;
  WriteExecReport(w, *later.section);
  EXPECT_EQ(w.Text(), R"({"rows":0,"limit":20000,"truncated":false,"by_rule":null})");
}

}  // namespace
}  // namespace tovra::packlife
