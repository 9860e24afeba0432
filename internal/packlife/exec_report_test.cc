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
  const ExecReportResult r = ReportExecConfirm(env.Path("data").string(), kT0, kT0 + std::chrono::hours(1), false, {});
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

  const ExecReportResult r = ReportExecConfirm(dir, kT0, kT0 + std::chrono::hours(1), false, {});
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
  // Identities seen on name-matched rules, without pins in the pack.
  ASSERT_EQ(s.observed.size(), 2u);
  EXPECT_EQ(s.observed[0], (ExecObservedIdentity{"a", "", "", "", false, 3}));
  EXPECT_EQ(s.observed[1].rule_id, "b");
  EXPECT_EQ(s.identity_horizon_hours, 1);
  EXPECT_EQ(s.report_window_hours, 0);
  EXPECT_NE(text.str().find("  identities the exec lane observed on name-matched rules in the last 1h (counts, "
                            "local only):\n    " +
                            fmt::format("{:<58}", "a") + "      3  (no identity on the frame)\n"),
            std::string::npos)
      << text.str();

  // Nothing in the window: no rows, by_rule null.
  const ExecReportResult later = ReportExecConfirm(dir, kT0 + std::chrono::hours(1), kT0 + std::chrono::hours(2), true, {});
  ASSERT_TRUE(later.section);
  EXPECT_EQ(later.section->rows, 0);
  json::Writer w;
  WriteExecReport(w, *later.section);
  EXPECT_EQ(w.Text(), R"({"rows":0,"limit":20000,"truncated":false,"by_rule":null})");
}

TEST(ReportExecIdentities, TextsAndSpans) {
  const std::vector<std::pair<std::int64_t, std::string>> spans = {{0, "<1h"}, {1, "1h"}, {30, "30h"}, {24, "1d"},
                                                                   {336, "14d"}};
  for (const auto& [h, want] : spans) EXPECT_EQ(ReportSpanText(h), want) << h;
  EXPECT_EQ(ReportExecIdentityText("", "", "", false), "(no identity on the frame)");
  EXPECT_EQ(ReportExecIdentityText("com.a", "T1", "ab", true), "signing_id=com.a team_id=T1 platform=true cdhash=ab");
  EXPECT_EQ(ReportExecIdentityText("", "", "ab", false), "cdhash=ab");
  struct Q {
    bool vis, cut, judged, compared;
    std::string want;
  };
  const std::vector<Q> qs = {
      {true, true, true, true, "no execution visibility on this OS: absence not established"},
      {false, true, true, true, "identity sightings cut at 20000 rows (the newest kept): absence not established"},
      {false, false, true, true,
       "no exec of a rule with an unmatched pin was judged in the last 14d: absence not established"},
      {false, false, false, true,
       "no judged exec carried the field an unmatched pin compares (identity unavailable): absence not established"},
      {false, false, false, false, ""},
  };
  for (const Q& q : qs) EXPECT_EQ(ReportExecIdentityAbsenceQualifier(q.vis, q.cut, q.judged, q.compared, 336), q.want);
}

packwire::Rule PinnedRule(std::string id, std::vector<packwire::ExecIdentity> pins) {
  packwire::Rule r;
  r.id = std::move(id);
  r.match.exec_identities = std::move(pins);
  return r;
}

TEST(ReportExecIdentities, UnmatchedPinsAgainstSightings) {
  const packwire::ExecIdentity team{"com.corp.tool", "TEAM123456", std::nullopt, ""};
  const packwire::ExecIdentity cd{"", "", std::nullopt, std::string(40, 'a')};
  const packwire::ExecIdentity bad{"", "TEAM123456", std::nullopt, ""};  // no valid shape
  const std::vector<packwire::Rule> rules = {PinnedRule("r2", {cd}), PinnedRule("r1", {team, bad, cd})};
  EXPECT_EQ(ReportExecIdentityPins(rules), 3);
  const std::vector<execconfirm::ExecIdentitySighting> sightings = {
      {"r1", "identity", "com.corp.tool", "TEAM123456", "", false, 2},  // meets the team pin
      {"r1", "name", "com.other", "TEAM999999", "", false, 5},          // no cdhash: not compared with cd
      {"r1", "name", "", "", std::string(40, 'b'), false, 1},
  };
  const ExecIdentityFindings f = ReportExecIdentities(sightings, rules);
  ASSERT_EQ(f.unmatched.size(), 2u);
  EXPECT_EQ(f.unmatched[0], (ExecUnmatchedIdentity{"r1", "cdhash", 8, 1, cd}));
  EXPECT_EQ(f.unmatched[1], (ExecUnmatchedIdentity{"r2", "cdhash", 0, 0, cd}));
  ASSERT_EQ(f.observed.size(), 2u);
  EXPECT_EQ(f.observed[0].count, 5);  // by count within the rule
  EXPECT_EQ(f.observed[1].cdhash, std::string(40, 'b'));
}

TEST(ReportExecConfirm, PinsInAThirtyDayWindowAgainstARealLedger) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  auto store = execconfirm::OpenExecConfirmStore(dir);
  ASSERT_TRUE(store) << store.error().Text();
  const auto now = kT0 + std::chrono::hours(24 * 30);
  execconfirm::ExecConfirmation row;
  row.finding_id = "f1";
  row.rule_id = "r1";
  row.created_at = now - std::chrono::hours(2);
  row.window_until = row.created_at + std::chrono::seconds(60);
  row.expires_at = row.created_at + std::chrono::hours(72);
  auto id = (*store)->Insert(row);
  ASSERT_TRUE(id);
  ASSERT_TRUE((*store)->Settle(*id, {.outcome = "exec-cleared", .reason = "clean_miss", .via = "name",
                                     .exec_signing_id = "com.other", .exec_team_id = "TEAM999999"}));
  (void)(*store)->Close();
  const packwire::ExecIdentity team{"com.corp.tool", "TEAM123456", std::nullopt, ""};
  const std::vector<packwire::Rule> rules = {PinnedRule("r1", {team}), PinnedRule("r2", {team})};

  struct Case {
    bool lane;
    std::string qualifier;
    std::vector<std::string> lines;
  };
  const std::string window = "report window 30d; horizon 14d; identity sightings retained 14d; argv retention 72h";
  const std::vector<Case> cases = {
      {false, "no execution visibility on this OS: absence not established",
       {"  no execution visibility on this OS: absence not established (" + window + ")\n",
        "  pinned identities no sighting read met (no absence claim):\n"}},
      {true, "",
       {"  no identity match among judged execs in the last 14d (" + window + "): only execs joined",
        "  pinned identities on rules with no judged exec in the last 14d (no absence claim):\n    " +
            fmt::format("{:<58} {:<19} ", "r2", "signing_id+team_id") +
            "signing_id=com.corp.tool team_id=TEAM123456  (0 judged, 0 compared)\n"}},
  };
  for (const Case& c : cases) {
    const ExecReportResult r = ReportExecConfirm(dir, kT0, now, c.lane, rules);
    ASSERT_TRUE(r.section);
    const ExecReport& s = *r.section;
    EXPECT_EQ(s.identity_horizon_hours, 336);
    EXPECT_EQ(s.report_window_hours, 720);
    EXPECT_EQ(s.identity_absence_qualified, c.qualifier);
    ASSERT_EQ(s.unmatched.size(), 2u);
    EXPECT_EQ(s.unmatched[0].judged, 1);
    EXPECT_EQ(s.unmatched[0].compared, 1);
    std::ostringstream text;
    PrintReportExecConfirm(text, s);
    for (const std::string& line : c.lines) EXPECT_NE(text.str().find(line), std::string::npos) << text.str();
  }
  json::Writer w;
  WriteExecReport(w, *ReportExecConfirm(dir, kT0, now, false, rules).section);
  const std::string j = w.Text();
  EXPECT_NE(j.find(R"("unmatched_identities":[{"rule_id":"r1","shape":"signing_id+team_id","judged_execs":1,)"
                   R"("compared_execs":1,"signing_id":"com.corp.tool","team_id":"TEAM123456"})"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("identity_horizon_hours":336,"report_window_hours":720,"identity_absence_qualified":)"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace tovra::packlife
