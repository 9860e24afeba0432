#include <sstream>

#include <gtest/gtest.h>

#include "internal/statusreport/report.h"
#include "internal/statusreport/sections.h"

namespace tovra::statusreport {
namespace {

std::string Block(const std::string& json) {
  auto doc = json::Parse(json, {});
  EXPECT_TRUE(doc);
  return ApprovalPromptsBlock(doc->Root());
}

TEST(ApprovalPrompts, Blocks) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"other":1})", ""},
      {R"({"approvals_helpers_connected":0})",
       "\n  Approval prompts\n    No approval helper connected (holds cannot reach a person)\n"},
      {R"({"approvals_helpers_connected":"2"})",
       "\n  Approval prompts\n    No approval helper connected (holds cannot reach a person)\n"},
      {R"({"approvals_helpers_connected":1})",
       "\n  Approval prompts\n    Helpers connected  1\n"
       "    Time Sensitive     unknown (helper predates capability reporting)\n"},
      {R"({"approvals_helpers_connected":2.7,"approvals_notify_caps_reported":1,"approvals_notify_ts_available":0,
          "approvals_notify_ts_not_entitled":2,"approvals_notify_caps_unknown":1,"approvals_notify_style_banner":1,
          "approvals_notify_previews_never":1,"approvals_notify_breakthrough_budget_exhausted":3})",
       "\n  Approval prompts\n    Helpers connected  2\n"
       "    Time Sensitive     NOT ENTITLED (the provisioning profile lacks the Time Sensitive capability; banners "
       "post as .active)\n"
       "    (1 helper(s) did not report capabilities: unknown)\n"
       "    Banners            on (banners)\n    Previews           never\n    Sound              off\n"
       "    Breakthrough budget exhausted 3 time(s) (later requests posted without breaking through Focus)\n"},
      {R"({"approvals_helpers_connected":1,"approvals_notify_caps_reported":1,"approvals_notify_sound_on":1})",
       "\n  Approval prompts\n    Helpers connected  1\n    Time Sensitive     unknown\n"
       "    Banners            unknown\n    Previews           unknown\n    Sound              on\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Block(in), want) << in;
}

std::string Live(const std::string& json) {
  auto rec = DecodeHealthRecord(json);
  EXPECT_TRUE(rec) << json;
  std::ostringstream out;
  if (rec) PrintLiveReport(out, *rec);
  return out.str();
}

TEST(LiveSections, AuditIntegrityAndPackRules) {
  const std::string unknown = Live("{}");
  EXPECT_NE(unknown.find("  Audit integrity\n    ? this daemon does not report the unsigned-row count, so whether\n"
                         "      rows written THIS RUN carry tamper evidence is unknown from here.\n\n"),
            std::string::npos);
  EXPECT_EQ(unknown.find("Policy Pack Rules"), std::string::npos);
  const std::string quiet = Live(R"({"audit_integrity":{"status":"verified"},"stats":{"unsigned_rows":0},
                                     "policy_pack_fires":{}})");
  EXPECT_EQ(quiet.find("Audit integrity"), std::string::npos);
  EXPECT_NE(quiet.find("  Policy Pack Rules (agent hook)\n    No pack rules have fired\n\n"), std::string::npos);
  const std::string pending = Live(R"({"stats":{"stats_status":"pending"}})");
  EXPECT_NE(pending.find("    Total:     not reported (daemon publishes no forwarder counters)\n"
                         "    Blocked:   not counted yet\n"
                         "    Audit log rows: not counted yet (daemon is still computing)\n"),
            std::string::npos);
  const std::string local = Live(R"({"cloud":{"local_mode":true,"connected":true}})");
  EXPECT_NE(local.find("  Cloud\n    LOCAL MODE"), std::string::npos);
  EXPECT_EQ(local.find("Connected: yes"), std::string::npos);
}

}  // namespace
}  // namespace tovra::statusreport
