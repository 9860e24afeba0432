#include "internal/daemon/daemon_build.h"
#include "internal/dashboard/server.h"
#include "internal/hookcoverage/coverage.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/profile_coverage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/classify/pii.h"
#include "internal/daemon/daemon_data.h"
#include "internal/daemon/exec_argv_egress.h"
#include "internal/daemon/daemon_flags.h"
#include "internal/daemon/daemon_services.h"
#include "internal/daemon/forward_proxy_slot.h"
#include "internal/forwardproxy/llm_capture.h"
#include "internal/daemon/installer_proxy.h"
#include "internal/daemon/local_mode.h"
#include "internal/daemon/scope_roots.h"
#include "internal/crypto/ca.h"
#include "internal/crypto/seed.h"
#include "internal/crypto/trust_bundle.h"
#include "internal/crypto/warnings.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RecordingSwitch final : public SystemProxySwitch {
 public:
  void SetSystemProxy(std::string_view p) override { calls.push_back("set " + std::string(p)); }
  void ClearSystemProxy() override { calls.push_back("clear"); }
  std::vector<std::string> calls;
};

class DaemonBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    ResetLocalModeFlagForTest();
    for (auto v : {"TOVRA_LOCAL_MODE", "TOVRA_DEPLOY_TOKEN", "SUDO_USER", "TOVRA_LOG_FILE", "NOTIFY_SOCKET",
                   "TOVRA_PASSPHRASE", "TOVRA_PPROF", "TOVRA_ALLOW_PRIVATE_CIDRS"}) {
      env_.UnsetEnv(v);
    }
    previous_warnings_ = crypto::SetWarningSink([this](std::string_view t) { warnings_.append(t); });
  }
  void TearDown() override {
    crypto::SetWarningSink(std::move(previous_warnings_));
    log::SetWriter(nullptr);
    drops::ResetDefaultForTesting();
    paths::ResetCacheForTest();
  }
  DaemonOptions Options(cloud::DaemonConfig cfg = {}) {
    DaemonOptions o;
    o.version = "v-test";
    o.out = &out_;
    o.err = &err_;
    o.load_config = [this, cfg](std::string_view path) -> Result<cloud::DaemonConfig> {
      asked_ = path;
      if (broken_) return Fail(Error("yaml: line 2: mapping values are not allowed in this context"));
      return cfg;
    };
    o.host_network = [](std::optional<bool>) { return netdetect::HostAddress{}; };
    o.system_proxy = &switch_;
    o.control_file = env_.Path("ne-control").string();
    return o;
  }

  // The stand-in machine root store holds one unrelated root, so the trust
  // bundle can be built.
  void SeedMachineRoot() {
    auto root = crypto::GenerateCA({}, std::chrono::system_clock::now());
    ASSERT_TRUE(root) << root.error().Text();
    const auto file = env_.Path("machine-root.pem");
    testutil::WriteFile(file, (*root)->CertPEM());
    ASSERT_TRUE(platformops::RootStore(platformops::StoreLayout::Default().RootStoreDir()).Add(file.string()));
  }
  std::string DataFile(std::string_view rel) const { return paths::Join({paths::SystemDataDir(), rel}); }
  std::shared_ptr<DaemonApp> MustBuild(const std::vector<std::string>& args = {}) {
    auto app = NewDaemonApp(args, Options());
    EXPECT_TRUE(app) << (app ? "" : app.error().Text());
    if (!app) return nullptr;
    (*app)->parts().drop_counter->Stop();
    return *app;
  }

  testutil::TempEnv env_;
  std::ostringstream out_, err_;
  std::string asked_;
  bool broken_ = false;
  RecordingSwitch switch_;
  std::string warnings_;
  crypto::WarningSink previous_warnings_;
};

// A policy cache with one enabled policy and an exemption that lasts.
constexpr std::string_view kCachedPolicies = R"({
  "policies": [
    {"id": "p1", "org_id": "o", "name": "no rm", "description": "", "enabled": true, "priority": 1,
     "rules": [{"id": "r1", "tool": "Bash", "agent": "*", "action": "block"}],
     "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"}
  ],
  "hash": "h-1"
})";
constexpr std::string_view kExemptions =
    R"([{"id": "e1", "repo_pattern": "github.com/o/*", "reason": "ci", "status": "granted",
        "relax_rules": ["r1"], "expires_at": "2999-01-01T00:00:00Z"}])";

TEST_F(DaemonBuildTest, TheHubHoldsEveryWiredPartAfterABuild) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  SeedMachineRoot();
  std::filesystem::create_directories(env_.Path("Users/alice"));
  env_.SetEnv("TOVRA_USER_PROFILES", env_.Path("Users").string());
  testutil::WriteFile(DataFile("cloud_policies.json"), std::string(kCachedPolicies));
  testutil::WriteFile(DataFile("exemptions.json"), std::string(kExemptions));

  // Claude Code onboarded in alice's profile, no machine-wide drop-in (the
  // hook program where its entries name it: onboarding writes none for a
  // program that is not there).
  testutil::WriteFile(paths::TovraHookBinary(), "#!/bin/sh\n");
  testutil::WriteFile(env_.Path("Users/alice/.claude/settings.json"), "{}");
  ASSERT_FALSE(onboard::OnboardClaude(env_.Path("Users/alice").string(), "http://127.0.0.1:4317", false).failed);
  onboard::SetProfileCoverageCacheForTest(nullptr, nullptr);

  auto app = MustBuild();
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();

  // Hook coverage asks onboarding whether Claude Code's hook is installed.
  ASSERT_NE(p.claude_install_probe, nullptr);
  EXPECT_FALSE(p.claude_install_probe->ManagedDropInDelivered());
  EXPECT_EQ(p.claude_install_probe->ProfileHookStates(), std::vector<std::string>{"covered"});

  ASSERT_NE(p.enforcer, nullptr);
  EXPECT_EQ(p.enforcer->PolicyCount(), 1u);
  EXPECT_EQ(p.enforcer->Evaluate("Bash", "claude", "{}").action, "block");
  ASSERT_NE(p.enforcer->Exemptions(), nullptr);
  EXPECT_EQ(p.enforcer->Exemptions()->All().size(), 1u);

  ASSERT_NE(p.budget_meter, nullptr);
  EXPECT_EQ(app->BudgetHealth().persistence.path, DataFile("budget-meter.json"));
  EXPECT_EQ(app->BudgetHealth().mode, "shadow");
  // The forwarder's views and the body offload are in their slots.
  ASSERT_TRUE(p.forwarder_views.health && p.forwarder_views.health_json && p.forwarder_views.counters);
  EXPECT_EQ(p.forwarder_views.health().enqueued, p.forwarder_views.counters().enqueued);
  ASSERT_TRUE(p.forwarder_views.budget_health);
  ASSERT_TRUE(p.forwarder_views.budget_health());
  EXPECT_EQ(p.forwarder_views.budget_health()->persistence.path, DataFile("budget-meter.json"));
  ASSERT_TRUE(p.offload_body);
  EXPECT_EQ(p.offload_body("e1", "LLM_HTTP_REQUEST", "small").inline_text, "small");
  EXPECT_FALSE(p.run_mode_final_flush);  // not a container run

  ASSERT_NE(p.device_key, nullptr);
  EXPECT_TRUE(p.device_key->public_key.starts_with("-----BEGIN PUBLIC KEY-----")) << p.device_key->public_key;
  EXPECT_EQ(testutil::ReadFile(DataFile("keys/tovra.pub")), p.device_key->public_key);
  EXPECT_EQ(testutil::ReadFile(DataFile(".machine-seed")).size(), crypto::kMachineSeedSize);

  ASSERT_NE(p.ca, nullptr);
  EXPECT_EQ(testutil::ReadFile(DataFile("ca/tovra-ca.crt")), p.ca->CertPEM());
  const std::string bundle = testutil::ReadFile(crypto::BundlePath(paths::SystemDataDir()));
  EXPECT_NE(bundle.find(p.ca->CertPEM()), std::string::npos);

  // Step 1: the classification engine with the compiled-in rules (no pack
  // file here, so no rule-pack line), and the cache log's statistics.
  ASSERT_NE(p.classify_engine, nullptr);
  EXPECT_EQ(p.classify_engine->PiiRules().size(), classify::BuiltinPiiRules().size());
  ASSERT_TRUE(p.secret_scan_stats);
  EXPECT_EQ(p.secret_scan_stats().misses, 0u);

  EXPECT_EQ(app->user_homes().count("alice"), 1u);
  EXPECT_EQ(p.pprof_handler, nullptr);
  ASSERT_NE(p.audit_db, nullptr);
  EXPECT_EQ(p.audit_db->path(), DataFile("tovra.db"));
  EXPECT_EQ(p.audit_db->SignerState().first, "installed");
  // Drop counter stop, input recorder close, audit store close, the session
  // tracker resolver's agent registry close, the hub's agent-registry close
  // (the handle the proxy and the local API share), the proxy's close, the
  // hub's approval-store close and the local API server's close.
  EXPECT_EQ(app->constructed_release_count(), 8u);
  ASSERT_NE(p.api_server, nullptr);
  EXPECT_EQ(p.api_server->AuthDB(), p.auth_db);
  EXPECT_EQ(p.api_server->ApprovalDB(), p.approval_db);
  EXPECT_EQ(p.api_server->AuditDB(), p.audit_db);
  EXPECT_TRUE(p.api_server->DiagFunc);
  ASSERT_NE(p.proxy, nullptr);

  // Step 1: the agent-session tracker and its views; step 6: the scanner.
  ASSERT_NE(p.session_tracker, nullptr);
  ASSERT_NE(p.sessions, nullptr);
  EXPECT_EQ(p.sessions->ActiveCount(), 0u);
  EXPECT_EQ(p.sessions->CloudSessionIDForPID(::getpid()), std::nullopt);
  ASSERT_TRUE(p.cloud_session_uuid);
  EXPECT_EQ(p.cloud_session_uuid("abc"), "d0f43631-f72a-547f-b040-a23d979ed158");
  EXPECT_NE(p.scanner, nullptr);
  ASSERT_NE(p.process_scanner, nullptr);
  EXPECT_EQ(p.process_scanner->ActiveCount(), 0);

  const std::string log = testutil::ReadFile(paths::LogFile());
  EXPECT_THAT(log, HasSubstr("loaded 1 cloud policies from the local cache"));
  EXPECT_THAT(log, HasSubstr("exemptions: 1 active repo exemption(s) loaded — those repos run relaxed"));
  EXPECT_THAT(log, HasSubstr("device key minted before first registration; registration carries signing_pubkey"));
  EXPECT_THAT(log, HasSubstr("user-home table resolved: "));
  EXPECT_THAT(log, Not(HasSubstr("rule pack")));
  EXPECT_THAT(warnings_, HasSubstr("generating a NEW signing identity"));

  // The second start loads what the first created.
  auto again = MustBuild();
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again->parts().device_key, nullptr);
  EXPECT_EQ(again->parts().device_key->public_key, p.device_key->public_key);
  EXPECT_EQ(again->parts().device_key->private_key, p.device_key->private_key);
  ASSERT_NE(again->parts().ca, nullptr);
  EXPECT_EQ(again->parts().ca->CertPEM(), p.ca->CertPEM());
}

// The proxy's OnLLMHTTP is the daemon's closure: a copy of the record goes
// to the lanes as one telemetry job, without waiting; without a queue it is
// dropped silently, with a full one it is dropped and counted.
TEST_F(DaemonBuildTest, TheProxysLLMRecordsReachTheLanesAsTelemetryJobs) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  SeedMachineRoot();
  auto app = MustBuild();
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();
  ASSERT_NE(p.proxy, nullptr);
  auto* service = dynamic_cast<ProxyService*>(p.proxy.get());
  ASSERT_NE(service, nullptr);
  auto* slot = dynamic_cast<ForwardProxySlot*>(&service->proxy());
  ASSERT_NE(slot, nullptr);
  const auto on_llm_http = slot->proxy().options().on_llm_http;
  ASSERT_TRUE(on_llm_http);

  const std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-test\","
      "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":17}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  forwardproxy::LLMHTTPEvent ev;
  ev.direction = "response";
  ev.host = "api.anthropic.com";
  ev.decoded_events =
      forwardproxy::DecodeLLMResponse(sse, false, "api.anthropic.com", "claude-test", "POST", "/v1/messages");
  on_llm_http(ev);  // no queue yet: nothing happens

  std::vector<std::function<void()>> jobs;
  bool full = false;
  std::vector<forwardproxy::LLMHTTPEvent> lane;
  p.proxy_records.offer_job = [&](std::function<void()> job) {
    if (full) return false;
    jobs.push_back(std::move(job));
    return true;
  };
  p.proxy_records.llm_http = [&](const forwardproxy::LLMHTTPEvent& e) { lane.push_back(e); };
  on_llm_http(ev);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(lane.empty());  // the proxy's task only queued the copy
  jobs[0]();
  ASSERT_EQ(lane.size(), 1u);
  const forwardproxy::DecodedLLMEvent* usage = nullptr;
  for (const auto& d : lane[0].decoded_events) {
    if (d.kind == "usage") usage = &d;
  }
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->input_tokens, 25);
  EXPECT_EQ(usage->output_tokens, 17);

  full = true;
  on_llm_http(ev);
  EXPECT_EQ(jobs.size(), 1u);
  bool counted = false;
  for (const drops::ReasonCount& c : p.drop_counter->DroppedByReason()) {
    counted = counted || (c.layer == "telemetry" && c.reason == "queue_full");
  }
  EXPECT_TRUE(counted);
  p.proxy_records = {};
}

TEST_F(DaemonBuildTest, TheHubsMaskingPartsServeTheDaemonFunctions) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  auto app = MustBuild();
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();
  ASSERT_NE(p.argv_masker, nullptr);
  ASSERT_NE(p.risk_engine, nullptr);
  EXPECT_EQ(p.risk_engine->remote(), nullptr);
  ASSERT_NE(p.risk_sessions, nullptr);
  EXPECT_EQ(p.risk_sessions->max_actions(), 20);
  EXPECT_EQ(p.risk_sessions->window(), std::chrono::minutes(30));
  EXPECT_TRUE(app->mask_secrets());
  EXPECT_TRUE(app->log_bodies());

  const std::string token = "tovin_" + std::string(32, 'Q');
  const std::string mask = "[tovra:masked:secret:tovra-install-token]";

  // A hook row's labels: the 20,000-byte command is masked, cut and labelled.
  LabelMap hook{{"declared_command", "deploy --key " + token + " " + std::string(20000, 'a')},
                {"cwd", "/work/" + token}};
  ContentLabelsResult r = app->MaskContentLabels(hook, HookContentLabels());
  EXPECT_FALSE(r.failed_closed);
  EXPECT_EQ(r.cut, 1);
  const std::string& cmd = r.labels["declared_command"];
  EXPECT_LE(cmd.size(), 2048u);
  EXPECT_TRUE(cmd.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(cmd.find(token), std::string::npos) << cmd.substr(0, 80);
  EXPECT_TRUE(cmd.starts_with("deploy --key ")) << cmd.substr(0, 80);
  EXPECT_EQ(r.labels["cwd"], "/work/" + mask);
  EXPECT_EQ(r.labels["content_window"], "cut");
  EXPECT_EQ(r.labels["content_window_cut"], "1");
  EXPECT_NE(r.labels["classification"].find("tovra-install-token"), std::string::npos);
  EXPECT_GE(std::stoi(r.labels["classification_masked"]), 1);

  // A command capture.
  LabelMap cap;
  app->PutCommandCapture(cap, {"Bash", nullptr, "curl -H 'Authorization: Bearer " + token + "' https://x", "/w",
                               false, 2048});
  EXPECT_EQ(cap["cap.parse"], "ok");
  EXPECT_EQ(cap["cap.eff"], "unknown");
  EXPECT_NE(cap["cap.cmd"].find(R"("prog":"curl")"), std::string::npos) << cap["cap.cmd"];
  EXPECT_NE(cap["cap.cmd"].find(R"("role":"secret")"), std::string::npos) << cap["cap.cmd"];
  EXPECT_EQ(cap["cap.cmd"].find(token), std::string::npos);

  // An observed argument vector.
  EgressArgv e = app->ExecArgvEgress({"tool", "--password", "hunter2", "use " + token});
  LabelMap ev;
  e.StampLabels(ev);
  EXPECT_EQ(e.args, (std::vector<std::string>{"tool", "--password", e.args[2], "use " + mask}));
  EXPECT_EQ(e.args[2].find("hunter2"), std::string::npos);
  EXPECT_EQ(ev, (LabelMap{{"argv_mask", "masked"}, {"argv_masked", "2"}}));

  // A cloud event: masked fields, a new label map.
  cloud::TovraEvent event;
  event.arguments = R"({"k":")" + token + R"("})";
  event.labels = {{"tool", "Bash"}};
  cloud::TovraEvent masked = app->MaskEventContent(event);
  EXPECT_EQ(masked.arguments, R"({"k":")" + mask + R"("})");
  EXPECT_TRUE(masked.result.empty());
  EXPECT_EQ(masked.labels["classification_masked"], "1");
  EXPECT_EQ(event.labels.size(), 1u);
  cloud::TovraEvent empty;
  EXPECT_EQ(app->MaskEventContent(empty), empty);
  EXPECT_EQ(app->ClassifyAndMaskOne(nullptr, token), token);
  LabelMap one;
  EXPECT_EQ(app->ClassifyAndMaskOne(&one, token), mask);
}

TEST_F(DaemonBuildTest, MaskingOffInThePolicyKeepsTextsAndWithholdsCaptureText) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, R"({"forward_proxy": {"mask_secrets": false}})");
  auto app = MustBuild({"--policy", policy});
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->mask_secrets());
  const std::string token = "tovin_" + std::string(32, 'Q');
  LabelMap l;
  EXPECT_EQ(app->ClassifyAndMask(&l, {token}), std::vector<std::string>{token});
  EXPECT_EQ(l["classification_masking_disabled"], "1");
  LabelMap cap;
  app->PutCommandCapture(cap, {"Bash", nullptr, "ls -la", "", false, 2048});
  EXPECT_FALSE(cap.contains("cap.cmd"));
  EXPECT_EQ(cap["cap.noText"], "redacted_privacy");
  EXPECT_EQ(cap["cap.parse"], "ok");
}

TEST_F(DaemonBuildTest, TheRiskEngineComesFromThePolicysRiskBlock) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, R"({"risk": {"flag": 40, "deny": 70,
      "risk_api": {"url": "http://127.0.0.1:9", "api_key": "k", "enabled": true}}})");
  auto app = MustBuild({"--policy", policy});
  ASSERT_NE(app, nullptr);
  const auto& engine = app->parts().risk_engine;
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetThresholds().flag, 40);
  EXPECT_EQ(engine->GetThresholds().deny, 70);
  ASSERT_NE(engine->remote(), nullptr);
  EXPECT_THAT(testutil::ReadFile(paths::LogFile()), HasSubstr("remote risk API configured: http://127.0.0.1:9"));
  app->parts().risk_sessions->Stop();
}

TEST_F(DaemonBuildTest, UnusableCachesAndKeysWarnAndTheBuildGoesOn) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::string log_part;
    bool device_key;
  };
  const std::vector<Case> cases = {
      {"corrupt exemptions", [&] { testutil::WriteFile(DataFile("exemptions.json"), "{not a list"); },
       "exemptions: cached file unreadable, ignoring: ", true},
      {"exemptions behind a link",
       [&] {
         std::filesystem::create_directories(paths::SystemDataDir());
         testutil::WriteFile(env_.Path("elsewhere.json"), std::string(kExemptions));
         std::filesystem::create_symlink(env_.Path("elsewhere.json"), DataFile("exemptions.json"));
       },
       "/exemptions.json not read (no exemptions loaded): ", true},
      {"empty key file",
       [&] {
         std::filesystem::create_directories(DataFile("keys"));
         testutil::WriteFile(DataFile("keys/tovra.key"), "");
       },
       "device key unavailable, registering without signing_pubkey (config-token lane only; the config token "
       "remains fully valid): ",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(paths::SystemDataDir());
    std::filesystem::remove(env_.Path("elsewhere.json"));
    std::filesystem::remove(paths::LogFile());
    tc.seed();
    auto app = MustBuild();
    ASSERT_NE(app, nullptr);
    EXPECT_THAT(testutil::ReadFile(paths::LogFile()), HasSubstr(tc.log_part));
    ASSERT_NE(app->parts().enforcer, nullptr);
    EXPECT_EQ(app->parts().enforcer->Exemptions(), nullptr);
    EXPECT_EQ(app->parts().device_key != nullptr, tc.device_key);
    EXPECT_NE(app->parts().ca, nullptr);
  }
  // The refused key file was left as it was.
  EXPECT_EQ(testutil::ReadFile(DataFile("keys/tovra.key")), "");
}

TEST_F(DaemonBuildTest, ProfilingRouterOnlyWhenAskedOutsideTheContainerProfile) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::vector<std::tuple<std::string, std::vector<std::string>, bool>> cases = {
      {"1", {}, true},
      {"true", {}, false},
      {"1", {"--profile", "container"}, false},
      {"1", {"--profile", "laptop"}, true},
  };
  for (const auto& [env, args, want] : cases) {
    SCOPED_TRACE(env + " " + (args.empty() ? "" : args[1]));
    env_.SetEnv("TOVRA_PPROF", env);
    auto app = MustBuild(args);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->parts().pprof_handler != nullptr, want);
    if (want) {
      EXPECT_EQ(app->parts().pprof_handler("/debug/pprof/").status, 200);
    }
  }
}

TEST_F(DaemonBuildTest, TheDefaultProxySwitchWritesTheStandInMachineSetting) {
  const std::string key = platformops::StoreLayout::Default().InternetSettingsKey();
  DefaultSystemProxySwitch().SetSystemProxy("/data/proxy.pac");
  EXPECT_THAT(testutil::ReadFile(key), HasSubstr("proxy.pac"));
  DefaultSystemProxySwitch().ClearSystemProxy();
  EXPECT_EQ(testutil::ReadFile(key).find("proxy.pac"), std::string::npos);
}

TEST_F(DaemonBuildTest, BrokenConfigurationIsRefusedWithTheConfigMessage) {
  broken_ = true;
  auto app = NewDaemonApp({"--config", "/etc/x/../tovra/config.yaml"}, Options());
  ASSERT_FALSE(app);
  EXPECT_EQ(ExitCodeOf(app.error()), 1);
  EXPECT_EQ(asked_, "/etc/tovra/config.yaml");
  EXPECT_EQ(err_.str(),
            "tovra: failed to load config /etc/tovra/config.yaml: yaml: line 2: mapping values are not allowed in "
            "this context\n");
}

TEST_F(DaemonBuildTest, NoTokenOutsideLocalModeNamesTheDefaultConfigPath) {
  auto app = NewDaemonApp({"--config", "/somewhere/else.yaml"}, Options());
  ASSERT_FALSE(app);
  EXPECT_EQ(ExitCodeOf(app.error()), 1);
  EXPECT_THAT(err_.str(), HasSubstr("tovra: daemon requires a deploy token — none in the config file (" +
                                    cloud::DefaultConfigPath() + "), in MDM managed preferences (domain io.tovra.agent)"));
}

TEST_F(DaemonBuildTest, LocalModeBannerAndAHubWithItsForwarderAndDropCounter) {
  struct Case {
    std::string env;
    bool config_local;
    std::string token;
    std::string banner_part;
  };
  const std::vector<Case> cases = {
      {"1", false, "", "LOCAL MODE via TOVRA_LOCAL_MODE — CLOUD SYNC DISABLED"},
      {"", true, "", "LOCAL MODE via config file " + cloud::DefaultConfigPath() + " (local_mode: true)"},
      {"true", false, "tok", "A DEPLOY TOKEN IS PRESENT AND IS BEING IGNORED — remove local_mode to enrol.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.banner_part);
    ResetLocalModeFlagForTest();
    err_.str("");
    if (tc.env.empty()) {
      env_.UnsetEnv("TOVRA_LOCAL_MODE");
    } else {
      env_.SetEnv("TOVRA_LOCAL_MODE", tc.env);
    }
    cloud::DaemonConfig cfg;
    cfg.local_mode.value = tc.config_local;
    cfg.token = tc.token;
    auto app = NewDaemonApp({"--port", "9191", "--api-port", "8181"}, Options(cfg));
    ASSERT_TRUE(app) << app.error().Text();
    EXPECT_THAT(err_.str(), HasSubstr(tc.banner_part));
    EXPECT_EQ((*app)->settings().port, 9191);
    EXPECT_EQ((*app)->settings().api_port, 8181);
    EXPECT_EQ((*app)->settings().data_dir, paths::SystemDataDir());
    EXPECT_NE((*app)->parts().forwarder, nullptr);
    EXPECT_NE((*app)->parts().drop_counter, nullptr);
    EXPECT_EQ(drops::Default(), (*app)->parts().drop_counter.get());
    EXPECT_EQ((*app)->memory_warn_bytes(), 805306368u);
    EXPECT_EQ((*app)->InputRecorderStats().state, "absent_in_build");
    // Drop counter stop, input recorder close, audit store close, the
    // session tracker resolver's agent registry close, the hub's agent
    // registry close, the proxy's close, the hub's approval-store close and
    // the local API server's close.
    EXPECT_EQ((*app)->constructed_release_count(), 8u);
    (*app)->parts().drop_counter->Stop();
  }
  // The log file of the machine-wide log folder received the build's lines.
  auto log_text = testutil::ReadFile(paths::LogFile());
  EXPECT_THAT(log_text, HasSubstr("daemon initialized: proxy=:9191, api=:8181, cloud=https://api.tovra.io"));
}

TEST_F(DaemonBuildTest, HeapWarningThresholdSaturatesInsteadOfWrapping) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::vector<std::pair<int64_t, uint64_t>> cases = {
      {0, 0},
      {-5, 0},
      {1, 1048576},
      {17592186044415, 17592186044415ull * 1048576},  // the largest that fits
      {17592186044417, UINT64_MAX},                   // would wrap to 1 MiB
      {INT64_MAX, UINT64_MAX},
  };
  for (const auto& [mb, want] : cases) {
    SCOPED_TRACE(mb);
    ResetLocalModeFlagForTest();
    cloud::DaemonConfig cfg;
    cfg.memory_warn_mb = mb;
    auto app = NewDaemonApp({}, Options(cfg));
    ASSERT_TRUE(app) << app.error().Text();
    EXPECT_EQ((*app)->memory_warn_bytes(), want);
    (*app)->parts().drop_counter->Stop();
  }
}

TEST_F(DaemonBuildTest, ClearAndWritePACEndWithExitZeroAfterTheProxySwitch) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  auto clear = NewDaemonApp({"--clear-pac"}, Options());
  ASSERT_FALSE(clear);
  EXPECT_EQ(ExitCodeOf(clear.error()), 0);
  EXPECT_TRUE(asked_.empty());  // before any configuration is read

  env_.SetEnv("SUDO_USER", "../../etc");
  // The cloud's extra domains join the built-in list, each host once.
  testutil::WriteFile(paths::SystemDataDir() + "/ai-providers.json",
                      R"({"domains": ["extra.example.dev", "API.ANTHROPIC.COM"]})");
  auto write = NewDaemonApp({"--write-pac"}, Options());
  ASSERT_FALSE(write);
  EXPECT_EQ(ExitCodeOf(write.error()), 0);
  const std::string pac = paths::SystemDataDir() + "/proxy.pac";
  EXPECT_EQ(switch_.calls, (std::vector<std::string>{"clear", "set " + pac}));
  const std::string text = testutil::ReadFile(pac);
  EXPECT_THAT(text, HasSubstr("  if (host == \"api.anthropic.com\") return \"PROXY 127.0.0.1:9090; DIRECT\";\n"));
  EXPECT_THAT(text, HasSubstr("  if (host == \"extra.example.dev\") return \"PROXY 127.0.0.1:9090; DIRECT\";\n"));
  EXPECT_EQ(text.find("API.ANTHROPIC.COM"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("shExpMatch(host, \"*.openai.azure.com\")"));
}

TEST_F(DaemonBuildTest, RefusedArgumentsFailThePrepareWithoutAnExitCode) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "70000"}, "--port \"70000\" is outside 1-65535"},
      {{"--api-port", "-1"}, "--api-port \"-1\" is outside 1-65535"},
      {{"--port", "0"}, "--port \"0\" is outside 1-65535"},
      {{"--port", "abc"}, "--port \"abc\" is not a decimal port number"},
      {{"--port", "9091x"}, "--port \"9091x\" is not a decimal port number"},
      {{"--api-port", ""}, "--api-port \"\" is not a decimal port number"},
      {{"--api-port", "80 80"}, "--api-port \"80 80\" is not a decimal port number"},
      {{"--port=abc"}, "--port \"abc\" is not a decimal port number"},
      {{"--port="}, "--port \"\" is not a decimal port number"},
      {{"--api-port=70000"}, "--api-port \"70000\" is outside 1-65535"},
      {{"--port"}, "--port needs a value"},
      {{"--api-port"}, "--api-port needs a value"},
      {{"--config"}, "--config needs a value"},
      {{"--policy"}, "--policy needs a value"},
      {{"--api-url"}, "--api-url needs a value"},
      {{"--profile"}, "--profile needs a value"},
      {{"--profile", "laptop", "--profile=container"}, "--profile given more than once"},
      {{"--profile="}, "--profile has an empty value"},
      {{"--run-mode", "/run/state.json"}, "--run-mode requires --profile container (got profile \"\")"},
      {{"--profile", "container", "--run-mode="}, "--run-mode has an empty value"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto app = NewDaemonApp(args, Options());
    ASSERT_FALSE(app);
    EXPECT_FALSE(ExitCodeOf(app.error()));
    EXPECT_THAT(app.error().Text(), HasSubstr(want));
    // A refused port and a valued flag left without its value are
    // command-line misuse that exits 2.
    const bool trailing = args.size() == 1 && args[0].find('=') == std::string::npos;
    const bool misuse = args[0].starts_with("--port") || args[0].starts_with("--api-port") || trailing;
    EXPECT_EQ(As<DaemonFlagUsage>(app.error()) != nullptr, misuse) << args[0];
  }
}

TEST_F(DaemonBuildTest, AnUnknownProfileIsMisuseAndABadExemptionListStopsTheBuild) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  auto app = NewDaemonApp({"--profile", "desktop"}, Options());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Text(), R"(unknown daemon profile "desktop" (want "laptop" or "container"))");
  EXPECT_NE(As<DaemonFlagUsage>(app.error()), nullptr);  // exits 2

  // Outside the container profile the variable is not read at all.
  env_.SetEnv("TOVRA_ALLOW_PRIVATE_CIDRS", "8.8.8.0/24");
  EXPECT_TRUE(NewDaemonApp({"--profile", "laptop"}, Options()));
  auto bad = NewDaemonApp({"--profile", "container"}, Options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(ExitCodeOf(bad.error()), 1);
  EXPECT_THAT(err_.str(), HasSubstr("tovra: failed to create forward proxy: TOVRA_ALLOW_PRIVATE_CIDRS: \"8.8.8.0/24\" "
                                    "is not fully contained in a refused private range"));
}

TEST(DaemonFlags, ExactSpellingsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    int port;
    int api_port;
    std::optional<bool> tailscale;
  };
  const std::vector<Case> cases = {
      {{}, 9090, 8080, std::nullopt},
      {{"--port=7000"}, 7000, 8080, std::nullopt},
      {{"--port=7000", "--api-port=7001"}, 7000, 7001, std::nullopt},
      {{"--port", "7002", "--port=7003"}, 7003, 8080, std::nullopt},  // the last one wins
      {{"-port", "7000"}, 9090, 8080, std::nullopt},
      {{"--port", "7000", "--api-port", "+7001"}, 7000, 7001, std::nullopt},
      {{"--tailscale", "--tailscale=false"}, 9090, 8080, false},
      {{"--tailscale=false", "--tailscale"}, 9090, 8080, true},
  };
  for (const auto& tc : cases) {
    auto f = ScanDaemonFlags(tc.args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->port, tc.port);
    EXPECT_EQ(f->api_port, tc.api_port);
    EXPECT_EQ(f->tailscale, tc.tailscale);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", "a//b/../c.yaml", "--no-auto-update", "--write-pac", "--api-url", "u",
                                 "--policy", "p.json"},
        std::vector<std::string>{"--config=a//b/../c.yaml", "--no-auto-update", "--write-pac", "--api-url=u",
                                 "--policy=p.json"}}) {
    auto f = ScanDaemonFlags(args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->config_path, "a/c.yaml");
    EXPECT_TRUE(f->no_auto_update);
    EXPECT_TRUE(f->write_pac_only);
    EXPECT_EQ(f->api_url, "u");
    EXPECT_EQ(f->policy_path, "p.json");
  }
  // A profile's value is the resolver's; the scan steps over it.
  auto p = ScanDaemonFlags({"--profile", "laptop", "--port=7004"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, 7004);
}

TEST(InstallerProxy, SudoUserNamesAreCheckedBeforeTheyBecomePaths) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"alice", true}, {"a.b_c-d", true}, {"", false},      {"..", false},   {".", false},
      {"../x", false}, {"a/b", false},    {"-rf", false},   {"a b", false},  {std::string(33, 'a'), false},
      {"a\nb", false}, {"é", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(ValidLoginName(name), ok) << name;
  auto none = [](const std::string&) { return false; };
  auto mac = [](const std::string& p) { return p == "/Users/alice"; };
  EXPECT_EQ(SudoUserHome("alice", none), "/home/alice");
  EXPECT_EQ(SudoUserHome("alice", mac), "/Users/alice");
  EXPECT_EQ(SudoUserHome("../root", none), std::nullopt);

  RecordingSwitch sw;
  EXPECT_EQ(InstallerSystemProxy(true, {}, sw), 0);
  EXPECT_EQ(InstallerSystemProxy(true, {"a.pac", "b.pac"}, sw), 0);
  EXPECT_EQ(InstallerSystemProxy(false, {"a.pac"}, sw), 0);
  EXPECT_EQ(sw.calls, (std::vector<std::string>{"set b.pac", "clear"}));
}

TEST(ScopeRoots, ConsoleHomeThenProcessHomeThenTheNoHomeMarker) {
  auto fixed = [](std::string v) { return [v]() -> Result<std::string> { return v; }; };
  auto failing = []() -> Result<std::string> { return Fail(Error("none")); };
  ScopeRootSources s{fixed("/home/u"), fixed("/root"), fixed("/work"), fixed("/tmp")};
  auto r = ResolveScopeCatalogRoots(s);
  EXPECT_EQ(r.home, "/home/u");
  EXPECT_EQ(r.working_root, "/home/u");
  EXPECT_EQ(r.temp_dir, "/tmp");

  s.console_home = fixed("/var/root/sub");  // below /var/root: not usable
  EXPECT_EQ(ResolveScopeCatalogRoots(s).home, "/root");

  s.console_home = failing;
  s.process_home = fixed("");
  r = ResolveScopeCatalogRoots(s);
  EXPECT_EQ(r.home, std::string(kNoUserHome));
  EXPECT_EQ(r.home.size(), 13u);
  EXPECT_EQ(r.working_root, "/work");
}

}  // namespace
}  // namespace tovra::daemon
