#include "internal/daemon/detection_wiring.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/ca.h"
#include "internal/crypto/warnings.h"
#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/local_mode.h"
#include "internal/daemon/package_tables.h"
#include "internal/divergence/filter.h"
#include "internal/divergence/intents.h"
#include "internal/divergence/ledger.h"
#include "internal/divergence/trust_oracle.h"
#include "internal/drops/default.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/paths/paths.h"
#include "internal/platformops/store_files.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/temp_env.h"
#include "internal/trust/boundary.h"

namespace tovra::daemon {
namespace {

using Clock = std::chrono::system_clock;

int LinesWith(const std::string& text) {
  int n = 0;
  for (const std::string& l : log::RecentLines(4000)) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::uint64_t Dropped(const drops::Counter& c, std::string_view layer, std::string_view reason) {
  std::uint64_t n = 0;
  for (const drops::ReasonCount& r : c.DroppedByReason()) {
    if (r.layer == layer && r.reason == reason) n += r.count;
  }
  return n;
}

class DetectionWiringTest : public ::testing::Test {
 protected:
  // The package tables are built once per process: outside any temporary
  // program folder, so that they name the installed hook program.
  static void SetUpTestSuite() {
    paths::ResetCacheForTest();
    (void)InitPackageTables();
  }
  void SetUp() override {
    paths::ResetCacheForTest();
    ResetLocalModeFlagForTest();
    for (auto v : {"TOVRA_DEPLOY_TOKEN", "SUDO_USER", "TOVRA_LOG_FILE", "NOTIFY_SOCKET", "TOVRA_PASSPHRASE",
                   "TOVRA_PPROF", "TOVRA_ALLOW_PRIVATE_CIDRS"}) {
      env_.UnsetEnv(v);
    }
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    previous_warnings_ = crypto::SetWarningSink([](std::string_view) {});
    auto root = crypto::GenerateCA({}, std::chrono::system_clock::now());
    ASSERT_TRUE(root);
    const auto file = env_.Path("machine-root.pem");
    testutil::WriteFile(file, (*root)->CertPEM());
    ASSERT_TRUE(platformops::RootStore(platformops::StoreLayout::Default().RootStoreDir()).Add(file.string()));
  }
  void TearDown() override {
    crypto::SetWarningSink(std::move(previous_warnings_));
    divergence::SetTrustOracle(nullptr);
    drops::ResetDefaultForTesting();
    paths::ResetCacheForTest();
  }
  // A hub built by the real build steps.
  std::shared_ptr<DaemonApp> Build() {
    DaemonOptions o;
    o.version = "v-test";
    o.out = &out_;
    o.err = &err_;
    o.load_config = [](std::string_view) -> Result<cloud::DaemonConfig> { return cloud::DaemonConfig{}; };
    o.host_network = [](std::optional<bool>) { return netdetect::HostAddress{}; };
    o.control_file = env_.Path("ne-control").string();
    auto app = NewDaemonApp({}, o);
    EXPECT_TRUE(app) << (app ? "" : app.error().Text());
    if (!app) return nullptr;
    (*app)->parts().drop_counter->Stop();
    return *app;
  }

  testutil::TempEnv env_;
  std::ostringstream out_, err_;
  crypto::WarningSink previous_warnings_;
};

TEST_F(DetectionWiringTest, TheBuildStepsHoldTheDetectionPartsAndTheirHealthBlocks) {
  auto app = Build();
  ASSERT_NE(app, nullptr);
  const DetectionParts& d = app->parts().detection;
  ASSERT_TRUE(d.intents && d.taint && d.subprocess && d.approvals && d.boundary);
  ASSERT_TRUE(d.divergence_dedup && d.subprocess_dedup && d.hook_pack_dedup && d.kernel_deny_dedup);
  const auto t = Clock::now();
  // 15 minutes, and 60 s for kernel denials.
  EXPECT_TRUE(d.hook_pack_dedup->FirstSighting("k", t));
  EXPECT_FALSE(d.hook_pack_dedup->FirstSighting("k", t + std::chrono::minutes(14)));
  EXPECT_TRUE(d.kernel_deny_dedup->FirstSighting("k", t));
  EXPECT_TRUE(d.kernel_deny_dedup->FirstSighting("k", t + std::chrono::seconds(60)));
  // The oracle answers from the boundary.
  EXPECT_FALSE(divergence::InSanctionedBoundary(4242));
  d.boundary->ObserveExec(nullptr, 4242, 1, "/x", {}, false);
  EXPECT_FALSE(divergence::InSanctionedBoundary(4242));

  auto doc = json::ParseOwned(app->parts().health->Body());
  ASSERT_TRUE(doc);
  const json::Value root = doc->Root();
  ASSERT_TRUE(root.Find("trust_boundary"));
  EXPECT_EQ(root.Find("trust_boundary")->Find("Members")->Int64().value(), 0);
  EXPECT_EQ(root.Find("trust_boundary")->Find("Roots")->Int64().value(), 0);
  ASSERT_TRUE(root.Find("divergence_attrition"));
  EXPECT_EQ(root.Find("divergence_attrition")->Find("intents_recorded")->Uint64().value(),
            divergence::Ledger().Attrition().intents_recorded);
  EXPECT_EQ(root.Find("join_lane")->Find("state")->String(), "idle");
  EXPECT_EQ(root.Find("join_lane")->Find("reason")->String(), "no_candidates");
}

TEST_F(DetectionWiringTest, TheExfiltrationAllowList) {
  cloud::DaemonConfig c;
  c.ingest_url = "https://ingest.example.test:8443/v1";
  c.api_url = "";
  c.azure_openai_resources = {"Team-East.openai.azure.com", "https://bad.openai.azure.com/", "x:y"};
  const divergence::HostTest allow = ExfilSuppressionAllowlist(&c);
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"ingest.example.test", true}, {"INGEST.example.test.", true}, {"api.tovra.io", true},
      {"team-east.openai.azure.com", true}, {"bad.openai.azure.com", false}, {"other.openai.azure.com", false},
      {"api.anthropic.com", true}, {"evil.example", false},
  };
  for (const Case& k : cases) EXPECT_EQ(allow(k.host), k.allowed) << k.host;
  EXPECT_EQ(LinesWith("exfil allowlist: IGNORING unusable azure_openai_resources entry "
                      "\"https://bad.openai.azure.com/\" — expected a bare hostname like "),
            1);
  EXPECT_EQ(LinesWith("exfil allowlist: 3 exact host(s) will not raise credential_exfil/undeclared_subprocess"), 1);
  // No configuration: the built-in control-plane hosts.
  EXPECT_TRUE(ExfilSuppressionAllowlist(nullptr)("ingest.tovra.io"));
}

TEST_F(DetectionWiringTest, UnverifiedSuppressionsAreCountedEachAndLoggedOncePerHost) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  drops::SetDefault(counter);
  for (int i = 0; i < 3; ++i) RecordUnverifiedSuppression("sni-only-a.example");
  RecordUnverifiedSuppression("sni-only-b.example");
  EXPECT_EQ(Dropped(*counter, "exfil_suppressed", "provider_name_chosen_by_process"), 4u);
  EXPECT_EQ(LinesWith("exfil check suppressed on an UNVERIFIED provider name \"sni-only-a.example\" — the process "
                      "chose this hostname (SNI), so the allowlist match is not corroborated. This line is rate "
                      "limited to one per host per 5m0s; the EXACT count is "
                      "exfil_suppressed/provider_name_chosen_by_process."),
            1);
  EXPECT_EQ(LinesWith("\"sni-only-b.example\""), 1);
}

TEST_F(DetectionWiringTest, HookFramesRecordTheirDeclaredIntents) {
  auto app = Build();
  ASSERT_NE(app, nullptr);
  drops::Counter& counter = *app->parts().drop_counter;
  struct Case {
    std::string name;
    std::string tool, phase, tool_input, declared_command;
    std::vector<std::string> canonical_paths;
    std::int64_t anchor;
    hookrecord::AnchorClass anchor_class;
    std::string skipped;  // empty: recorded
  };
  const std::vector<Case> cases = {
      {"narrative", "agent:UserPrompt", "", R"({"command":"ls"})", "", {}, 100, {}, "narrative_tool"},
      {"post", "Bash", " POST ", R"({"command":"ls"})", "", {}, 100, {}, "post_phase"},
      {"no anchor", "Bash", "", R"({"command":"ls"})", "", {}, 0, {}, "no_anchor_pid"},
      {"reused anchor", "Bash", "", R"({"command":"ls"})", "", {}, 100, hookrecord::AnchorClass::kReused,
       "declared_intent_skipped_pid_reused"},
      {"nothing declared", "Glob", "", R"({"pattern":"*.c"})", "", {}, 100, {}, "no_declared_content"},
      {"a command", "Bash", "pre", R"({"command":"ls -l"})", "", {}, 101, {}, ""},
      {"paths of the frame", "Task", "", R"({"file_path":"/ignored"})", "", {"/a", "/b"}, 102, {}, ""},
      {"the frame's command", "Bash", "", "", "make", {}, 103, {}, ""},
  };
  for (const Case& c : cases) {
    hooklistener::HookIntentEnvelope env;
    env.evt.tool_name = c.tool;
    env.evt.phase = c.phase;
    env.evt.platform = "claude-code";
    env.evt.tool_input = c.tool_input;
    env.evt.declared_command = c.declared_command;
    env.evt.canonical_paths = c.canonical_paths;
    env.anchor_pid = c.anchor;
    const std::uint64_t before = c.skipped.empty() ? 0 : Dropped(counter, "hook_intent", c.skipped);
    const bool recorded = RecordHookDeclaredIntent(*app, "cloud-s", env, c.anchor_class);
    EXPECT_EQ(recorded, c.skipped.empty()) << c.name;
    if (!c.skipped.empty()) {
      EXPECT_EQ(Dropped(counter, "hook_intent", c.skipped), before + 1) << c.name;
      continue;
    }
    // The intent is filed under the anchor's fresh causal link.
    const std::string id = app->ToolCausalLookup(c.anchor);
    ASSERT_FALSE(id.empty()) << c.name;
    auto intent = app->parts().detection.intents->Lookup(id);
    ASSERT_TRUE(intent) << c.name;
    EXPECT_EQ(intent->SessionID, "cloud-s");
    EXPECT_EQ(intent->AgentID, "claude-code");
    EXPECT_EQ(intent->PID, c.anchor);
  }
  auto task = app->parts().detection.intents->Lookup(app->ToolCausalLookup(102));
  EXPECT_EQ(task->ToolName, "Agent");
  EXPECT_EQ(task->DeclaredPaths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(app->parts().detection.intents->Lookup(app->ToolCausalLookup(101))->DeclaredCommand, "ls -l");
  EXPECT_EQ(app->parts().detection.intents->Lookup(app->ToolCausalLookup(103))->DeclaredCommand, "make");

  // A forward-proxy link younger than 5 minutes keeps the hook lane out.
  app->ToolCausalSet(200, "proxy-event");
  hooklistener::HookIntentEnvelope env;
  env.evt.tool_name = "Bash";
  env.evt.tool_input = R"({"command":"ls"})";
  env.anchor_pid = 200;
  EXPECT_FALSE(RecordHookDeclaredIntent(*app, "cloud-s", env, {}));
  EXPECT_EQ(Dropped(counter, "hook_intent", "proxy_link_present"), 1u);
}

TEST(BoundaryFeedTest, ExecsJoinWithTheCurrentHookSet) {
  DetectionParts d;
  d.boundary = trust::NewBoundary();
  std::shared_ptr<const trust::CommandSet> set = trust::NewCommandSet({"/opt/h/run.sh"}, "/home/u");
  d.hook_commands = [&set] { return set; };
  ObserveBoundaryExec(d, 10, 1, "/opt/h/run.sh", {}, false);
  ObserveBoundaryExec(d, 11, 10, "/bin/cat", {"cat"}, false);
  EXPECT_TRUE(d.boundary->Contains(11));
  set = trust::NewCommandSet({}, "");  // a refresh found no hooks
  ObserveBoundaryExec(d, 20, 1, "/opt/h/run.sh", {}, false);
  EXPECT_FALSE(d.boundary->Contains(20));
  ObserveBoundaryExit(d, 11);
  EXPECT_FALSE(d.boundary->Contains(11));
  DetectionParts empty;
  ObserveBoundaryExec(empty, 10, 1, "/opt/h/run.sh", {}, false);  // no boundary: nothing
}

}  // namespace
}  // namespace tovra::daemon
