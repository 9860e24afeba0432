#include "internal/otelrecv/hook_fold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/otelrecv/otel_audit.h"
#include "internal/testutil/temp_env.h"

namespace tovra::otelrecv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Args(std::initializer_list<std::pair<std::string, std::string>> kv) {
  json::Writer w;
  w.BeginObject();
  std::map<std::string, std::string> m(kv.begin(), kv.end());
  for (const auto& [k, v] : m) w.StringField(k, v);
  w.EndObject();
  return *w.Finish();
}

cloud::TovraEvent HookEvent(std::string name, std::string args, std::string session = "s1",
                            std::string join = "tracked", std::string platform = "claude-code") {
  cloud::TovraEvent e;
  e.event_id = "ev";
  e.session_id = std::move(session);
  e.platform = std::move(platform);
  e.arguments = std::move(args);
  e.labels["event_name"] = std::move(name);
  if (!join.empty()) e.labels["otel.session.join"] = join;
  return e;
}

std::string Complete(std::string hooks = "2", std::string success = "2") {
  return Args({{"hook_name", "PreToolUse:Bash"},
               {"num_hooks", hooks},
               {"num_success", success},
               {"num_blocking", "0"},
               {"num_non_blocking_error", "0"},
               {"num_cancelled", "0"}});
}

struct FoldRig {
  testutil::TempEnv env;
  std::shared_ptr<audit::DB> db = audit::Open(env.Path("tovra.db").string()).value();
  OTelHookFold fold{OTelHookFoldLimits{}, nullptr};
  ~FoldRig() { (void)db->Close(); }
  // The anomaly rows written so far, oldest first, as their JSON.
  std::vector<json::Document> Rows() {
    db->Flush();
    const std::vector<audit::Entry> rows = db->Recent(100);  // oldest first
    std::vector<json::Document> out;
    for (const auto& r : rows) {
      if (r.tool_name == "agent:Lifecycle:hook_anomaly") out.push_back(json::ParseOwned(*r.arguments_json).value());
    }
    return out;
  }
  void Write(const cloud::TovraEvent& e) { WriteOTelAudit(db.get(), &fold, e); }
};

std::vector<std::string> Reasons(const json::Document& d) {
  std::vector<std::string> out;
  for (const auto& v : d.Root().Find("reasons")->Elements()) out.emplace_back(v.String());
  return out;
}

TEST(HookFoldTest, BaselineThenFold) {
  FoldRig r;
  r.Write(HookEvent("claude_code.hook_execution_complete", Complete()));
  r.Write(HookEvent("claude_code.hook_execution_complete", Complete()));
  auto rows = r.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(Reasons(rows[0]), ElementsAre("baseline"));
  EXPECT_EQ(rows[0].Root().Find("event")->String(), "hook_execution_complete");
  EXPECT_EQ(rows[0].Root().Find("session")->Find("pool")->String(), "attributed");
  EXPECT_EQ(*rows[0].Root().Find("session")->Find("completes")->Int64(), 1);
  auto h = json::ParseOwned(r.fold.Health()).value();
  EXPECT_EQ(*h.Root().Find("records")->Int64(), 2);
  EXPECT_EQ(*h.Root().Find("folded")->Int64(), 1);
  EXPECT_EQ(*h.Root().Find("anomaly_rows_written")->Int64(), 1);
  EXPECT_EQ(*h.Root().Find("anomalies_by_reason")->Find("baseline")->Int64(), 1);
}

TEST(HookFoldTest, HookCountChanges) {
  FoldRig r;
  for (const char* n : {"2", "3", "2"}) r.Write(HookEvent("hook_execution_complete", Complete(n, n)));
  auto rows = r.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(Reasons(rows[1]), ElementsAre("num_hooks_changed"));
  EXPECT_EQ(*rows[1].Root().Find("num_hooks_previous")->Int64(), 2);
  EXPECT_EQ(*rows[1].Root().Find("num_hooks_max_before")->Int64(), 2);
  EXPECT_THAT(Reasons(rows[2]), ElementsAre("num_hooks_changed"));
  EXPECT_EQ(*rows[2].Root().Find("num_hooks_max_before")->Int64(), 3);
}

TEST(HookFoldTest, RecordReasons) {
  struct Case {
    std::string name;
    cloud::TovraEvent event;
    std::vector<std::string> reasons;
    std::vector<std::string> malformed;
  };
  const std::string long_name(257, 'h');
  std::vector<Case> cases = {
      {"outcomes", HookEvent("hook_execution_complete",
                             Args({{"hook_name", "x"}, {"num_hooks", "3"}, {"num_success", "0"}, {"num_blocking", "1"},
                                   {"num_non_blocking_error", "1"}, {"num_cancelled", "1"}})),
       {"blocked", "non_blocking_error", "cancelled", "baseline"}, {}},
      {"unaccounted", HookEvent("hook_execution_complete", Complete("3", "2")), {"unaccounted_outcome", "baseline"}, {}},
      {"no session", HookEvent("hook_execution_start", Args({{"hook_name", "x"}, {"num_hooks", "1"}}), ""),
       {"no_session"}, {}},
      {"start needs two fields", HookEvent("hook_execution_start", Args({{"hook_name", "x"}, {"num_hooks", " 7 "}})),
       {"baseline"}, {}},
      {"complete without cancelled",
       HookEvent("hook_execution_complete", Args({{"hook_name", "x"}, {"num_hooks", "1"}, {"num_success", "0"},
                                                   {"num_blocking", "0"}, {"num_non_blocking_error", "0"}})),
       {"baseline", "malformed"}, {"num_cancelled"}},
      {"number, not text", HookEvent("hook_execution_start", R"({"hook_name":"x","num_hooks":1})"), {"malformed"},
       {"arguments"}},
      {"negative and float", HookEvent("hook_execution_start", Args({{"hook_name", "x"}, {"num_hooks", "-1"}})),
       {"malformed"}, {"num_hooks"}},
      {"float", HookEvent("hook_execution_start", Args({{"hook_name", "x"}, {"num_hooks", "3.0"}})), {"malformed"},
       {"num_hooks"}},
      {"long name", HookEvent("hook_execution_start", Args({{"hook_name", long_name}, {"num_hooks", "1"}})),
       {"malformed"}, {"hook_name"}},
  };
  cloud::TovraEvent quarantined = HookEvent("hook_execution_start", Args({{"hook_name", "q"}, {"num_hooks", "1"}}),
                                            "s9", "unjoined");
  quarantined.labels["otel.session.unjoined"] = "session_id_not_peer";
  cases.push_back({"claim refused", quarantined, {"baseline", "session_id_not_peer"}, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldRig r;
    r.Write(c.event);
    auto rows = r.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Reasons(rows[0]), c.reasons);
    std::vector<std::string> bad;
    if (auto m = rows[0].Root().Find("malformed_fields")) {
      for (const auto& v : m->Elements()) bad.emplace_back(v.String());
    }
    EXPECT_EQ(bad, c.malformed);
    EXPECT_EQ(rows[0].Root().Find("session").has_value(), !c.event.session_id.empty());
    if (c.name == "long name") EXPECT_FALSE(rows[0].Root().Find("hook_name"));
  }
}

TEST(HookFoldTest, Limits) {
  OTelHookFold adjusted(OTelHookFoldLimits{4096, 32768, 1024, 100, 1000}, nullptr);
  EXPECT_EQ(adjusted.limits().hook_names_per_session, 99);

  FoldRig r;
  for (int i = 0; i < 257; ++i) {
    r.Write(HookEvent("hook_execution_start", Args({{"hook_name", "h" + std::to_string(i)}, {"num_hooks", "1"}})));
  }
  auto names = json::ParseOwned(r.fold.Health()).value();
  EXPECT_EQ(*names.Root().Find("anomalies_by_reason")->Find("baseline")->Int64(), 256);
  EXPECT_EQ(*names.Root().Find("anomalies_by_reason")->Find("hook_name_untracked")->Int64(), 1);
  EXPECT_EQ(*names.Root().Find("sessions")->Find("attributed")->Find("hook_names")->Int64(), 256);

  testutil::TempEnv env;
  OTelHookFold one(OTelHookFoldLimits{1, 32768, 1024, 8192, 256}, nullptr);
  const std::string a = Args({{"hook_name", "x"}, {"num_hooks", "1"}});
  one.Record(nullptr, "hook_execution_start", HookEvent("hook_execution_start", a, "first"));
  one.Record(nullptr, "hook_execution_start", HookEvent("hook_execution_start", a, "second"));
  one.Record(nullptr, "hook_execution_start", HookEvent("hook_execution_start", a, "first"));
  auto h = json::ParseOwned(one.Health()).value();
  EXPECT_EQ(*h.Root().Find("sessions")->Find("attributed")->Find("evicted")->Int64(), 2);
  EXPECT_EQ(*h.Root().Find("anomalies_by_reason")->Find("baseline")->Int64(), 3);
  // Without an audit log every anomaly row is counted as lost there.
  EXPECT_EQ(*h.Root().Find("anomaly_rows_lost")->Find("audit_db_absent")->Int64(), 3);

  OTelHookFold plat(OTelHookFoldLimits{}, nullptr);
  for (int i = 0; i < 66; ++i) {
    plat.Record(nullptr, "hook_execution_start", HookEvent("hook_execution_start", a, "", "", "p" + std::to_string(i)));
  }
  auto hp = json::ParseOwned(plat.Health()).value();
  EXPECT_EQ(hp.Root().Find("by_platform")->size(), 65u);
  EXPECT_EQ(*hp.Root().Find("by_platform")->Find("_other")->Find("records")->Int64(), 2);
}

TEST(OTelAuditTest, OrdinaryRowsAndRouting) {
  FoldRig r;
  cloud::TovraEvent tool;
  tool.action_type = "TOOL_RESULT";
  tool.tool_name = "Bash";
  tool.arguments = R"({"a":"1"})";
  tool.event_id = "e1";
  tool.labels["event_name"] = "claude_code.tool_result";
  cloud::TovraEvent api;
  api.action_type = "API_CALL";
  api.platform = "claude-code";
  api.session_id = "sid";
  cloud::TovraEvent other;
  EXPECT_EQ(OTelNarrativeToolName(tool), "tool:Bash");
  EXPECT_EQ(OTelNarrativeToolName(api), "agent:Lifecycle:api_request");
  EXPECT_EQ(OTelNarrativeToolName(other), "agent:Lifecycle:otel_event");
  r.Write(tool);
  r.Write(api);
  // Hook records of every agent prefix go to the fold; a near name does not.
  r.Write(HookEvent("codex.hook_execution_start", Args({{"hook_name", "x"}, {"num_hooks", "1"}})));
  r.Write(HookEvent("claude_code_hook_execution_complete", Complete()));
  r.Write(HookEvent("hook_execution_started", "{}"));
  r.db->Flush();
  const std::vector<audit::Entry> rows = r.db->Recent(10);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].server_name, "agent_otel");
  EXPECT_EQ(rows[0].tool_name, "tool:Bash");
  EXPECT_EQ(rows[0].arguments_json, R"({"a":"1"})");
  EXPECT_EQ(rows[0].agent_name, "unknown");
  EXPECT_EQ(rows[0].verdict, "observed");
  EXPECT_EQ(rows[0].direction, "request");
  EXPECT_EQ(rows[0].method, "tools/call");
  EXPECT_EQ(rows[0].cloud_event_id, "e1");
  EXPECT_FALSE(rows[0].session_id);
  EXPECT_EQ(rows[1].agent_name, "claude-code");
  EXPECT_EQ(rows[1].session_id, "sid");
  EXPECT_FALSE(rows[1].arguments_json);
  EXPECT_EQ(rows[2].tool_name, "agent:Lifecycle:hook_anomaly");
  EXPECT_EQ(rows[3].tool_name, "agent:Lifecycle:hook_anomaly");
  EXPECT_EQ(rows[4].tool_name, "agent:Lifecycle:otel_event");
}

}  // namespace
}  // namespace tovra::otelrecv
