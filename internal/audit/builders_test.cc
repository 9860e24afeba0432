#include "internal/audit/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

using std::chrono::system_clock;

system_clock::time_point T(std::string_view text) { return *textfmt::ParseRFC3339(text); }

// A builder's timestamp that was taken "now": within the call.
void ExpectNow(const std::string& ts, system_clock::time_point before) {
  auto t = textfmt::ParseRFC3339(ts);
  ASSERT_TRUE(t.has_value()) << ts;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, system_clock::now());
  EXPECT_TRUE(ts.ends_with("Z"));
}

TEST(AuditBuilders, AgentIdentRows) {
  auto live = AgentIdentTreeLiveEntry({.type = "AGENT_IDENT_TREE_LIVE",
                                       .trigger = "model_contact",
                                       .platform = "claude-code",
                                       .tier = "hooked",
                                       .root_pid = 4242,
                                       .root_start_us = 1738368000000001,
                                       .at = "2025-03-04T05:06:07.250+01:00"});
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->server_name, "agentident");
  EXPECT_EQ(live->direction, "event");
  EXPECT_EQ(live->method, "AGENT_IDENT_TREE_LIVE");
  EXPECT_EQ(live->verdict, "observed");
  EXPECT_EQ(live->timestamp, "2025-03-04T04:06:07.25Z");
  EXPECT_EQ(*live->arguments_json,
            R"({"type":"AGENT_IDENT_TREE_LIVE","trigger":"model_contact","platform":"claude-code","tier":"hooked",)"
            R"("root_pid":4242,"root_start_us":1738368000000001,"at":"2025-03-04T05:06:07.250+01:00"})");
  EXPECT_FALSE(live->agent_name.has_value());
  EXPECT_FALSE(live->session_id.has_value());
  EXPECT_EQ(live->signature, "");

  auto adopted = AgentIdentAdoptedEntry({.type = "AGENT_IDENT_ADOPTED",
                                         .platform = "codex",
                                         .tier = "observed",
                                         .lane = "proxy",
                                         .boundary_talker = true,
                                         .root_pid = 7,
                                         .root_start_us = 9,
                                         .adopted_at = "2025-03-04T05:06:07Z"});
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->timestamp, "2025-03-04T05:06:07Z");
  EXPECT_EQ(*adopted->arguments_json,
            R"({"type":"AGENT_IDENT_ADOPTED","platform":"codex","tier":"observed","lane":"proxy",)"
            R"("boundary_talker":true,"root_pid":7,"root_start_us":9,"adopted_at":"2025-03-04T05:06:07Z"})");

  const auto before = system_clock::now();
  auto first = AgentIdentFirstHookFrameEntry({.type = "AGENT_IDENT_FIRST_HOOK_FRAME",
                                              .root_pid = 1,
                                              .root_start_us = 2,
                                              .declared_platform = "<cursor>",
                                              .tier_after = "hooked",
                                              .at = "yesterday"});
  ASSERT_TRUE(first.has_value());
  ExpectNow(first->timestamp, before);  // an unparsable time text: now, and the body keeps the text
  EXPECT_EQ(*first->arguments_json,
            R"({"type":"AGENT_IDENT_FIRST_HOOK_FRAME","root_pid":1,"root_start_us":2,)"
            R"("declared_platform":"\u003ccursor\u003e","tier_after":"hooked","at":"yesterday"})");
}

TEST(AuditBuilders, RefusedTypesAndTriggers) {
  struct Case {
    Result<Entry> got;
    std::string err;
  };
  const std::vector<Case> cases = {
      {AgentIdentTreeLiveEntry({.type = "AGENT_IDENT_TREE_LIVE", .trigger = "poll"}),
       R"(audit: "poll" is not an agentident tree-live trigger)"},
      {AgentIdentTreeLiveEntry({.type = "AGENT_IDENT_ADOPTED", .trigger = "hook_frame"}),
       R"(audit: "AGENT_IDENT_ADOPTED" is not an agentident tree-live event type)"},
      {AgentIdentAdoptedEntry({.type = "x"}), R"(audit: "x" is not an agentident adopted event type)"},
      {AgentIdentFirstHookFrameEntry({.type = "x\n"}),
       R"(audit: "x\n" is not an agentident first-hook-frame event type)"},
      {ApprovalEntry({.type = "APPROVAL_MAYBE"}), R"(audit: "APPROVAL_MAYBE" is not an approval event type)"},
      {HookCoverageEntry({.type = "HOOK_COVERAGE"}), R"(audit: "HOOK_COVERAGE" is not a hook-coverage event type)"},
      {HookUnevaluatedEntry({.type = ""}), R"(audit: "" is not a hook-unevaluated event type)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.err;
    EXPECT_EQ(c.got.error().Text(), c.err);
  }
  EXPECT_TRUE(AgentIdentTreeLiveEntry({.type = "AGENT_IDENT_TREE_LIVE", .trigger = "hook_frame"}).has_value());
}

TEST(AuditBuilders, ApprovalRows) {
  struct Case {
    std::string type, status;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"APPROVAL_KEY_ENROLLED", "approved", "enrolled"}, {"APPROVAL_KEY_RESET", "", "reset"},
      {"APPROVAL_REQUESTED", "", "recorded"},           {"APPROVAL_DECIDED", "denied", "denied"},
      {"APPROVAL_GRANT_CONSUMED", "used", "used"},
  };
  for (const Case& c : cases) {
    auto e = ApprovalEntry({.type = c.type, .status = c.status, .at = T("2025-03-04T05:06:07.000000009Z")});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->verdict, c.verdict) << c.type;
    EXPECT_EQ(e->server_name, "approval_broker");
    EXPECT_EQ(e->timestamp, "2025-03-04T05:06:07.000000009Z");
  }
  auto bare = ApprovalEntry({.type = "APPROVAL_REQUESTED", .request_id = "r1"});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare->arguments_json, R"({"type":"APPROVAL_REQUESTED","request_id":"r1"})");
  EXPECT_FALSE(bare->agent_name.has_value());

  auto full = ApprovalEntry({.type = "APPROVAL_KEY_ENROLLED",
                             .request_id = "r",
                             .status = "s",
                             .reason = "why",
                             .console_user = "alice",
                             .os_session = "2",
                             .harness = "claude-code",
                             .tool = "Bash",
                             .decided_by = "alice",
                             .method = "presence",
                             .user = "alice",
                             .alg = "ES256",
                             .attested = true,
                             .fingerprint = "ab:cd",
                             .actor = "tray",
                             .cancelled = 3});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->agent_name, "claude-code");
  EXPECT_EQ(*full->arguments_json,
            R"({"type":"APPROVAL_KEY_ENROLLED","request_id":"r","status":"s","reason":"why","console_user":"alice",)"
            R"("os_session":"2","harness":"claude-code","tool":"Bash","decided_by":"alice","method":"presence",)"
            R"("user":"alice","alg":"ES256","attested":true,"fingerprint":"ab:cd","actor":"tray","cancelled":3})");
}

TEST(AuditBuilders, HookCoverageRows) {
  auto opened = HookCoverageEntry({.type = "HOOK_COVERAGE_GAP_OPENED", .uncovered_calls = 2});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->verdict, "gap_opened");
  EXPECT_FALSE(opened->session_id.has_value());
  EXPECT_FALSE(opened->agent_name.has_value());
  EXPECT_EQ(*opened->arguments_json,
            R"({"type":"HOOK_COVERAGE_GAP_OPENED","session_id":"","platform":"","uncovered_calls":2})");

  auto closed = HookCoverageEntry({.type = "HOOK_COVERAGE_GAP_CLOSED",
                                   .session_id = "s1",
                                   .platform = "codex",
                                   .uncovered_calls = 1,
                                   .tools = {"Bash", "Edit"},
                                   .window_seconds = 30,
                                   .opened_at = "2025-03-04T05:06:07Z",
                                   .duration_seconds = 12,
                                   .at = T("2025-03-04T05:06:19Z")});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->server_name, "hook_coverage");
  EXPECT_EQ(closed->verdict, "gap_closed");
  EXPECT_EQ(closed->session_id, "s1");
  EXPECT_EQ(closed->agent_name, "codex");
  EXPECT_EQ(closed->timestamp, "2025-03-04T05:06:19Z");
  EXPECT_EQ(*closed->arguments_json,
            R"({"type":"HOOK_COVERAGE_GAP_CLOSED","session_id":"s1","platform":"codex","uncovered_calls":1,)"
            R"("tools":["Bash","Edit"],"window_seconds":30,"opened_at":"2025-03-04T05:06:07Z","duration_seconds":12})");
}

TEST(AuditBuilders, HookUnevaluatedRows) {
  const auto before = system_clock::now();
  auto none = HookUnevaluatedEntry({.type = "HOOK_UNEVALUATED_DRAINED", .rows = 0});
  ASSERT_TRUE(none.has_value());
  ExpectNow(none->timestamp, before);
  EXPECT_EQ(none->verdict, "unevaluated");
  EXPECT_EQ(none->server_name, "hook_unevaluated");
  EXPECT_EQ(*none->arguments_json, R"({"type":"HOOK_UNEVALUATED_DRAINED","by_reason":null,"rows":0})");

  auto full = HookUnevaluatedEntry({.type = "HOOK_UNEVALUATED_DRAINED",
                                    .by_reason = std::map<std::string, uint64_t>{{"timeout", 2}, {"busy", 1}},
                                    .rows = 3,
                                    .malformed = 1,
                                    .first = "a",
                                    .last = "b",
                                    .daemon_gap_seconds = 0,
                                    .startup = true});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full->arguments_json,
            R"({"type":"HOOK_UNEVALUATED_DRAINED","by_reason":{"busy":1,"timeout":2},"rows":3,"malformed":1,)"
            R"("first":"a","last":"b","daemon_gap_seconds":0,"startup":true})");
}

}  // namespace
}  // namespace tovra::audit
