#include "internal/cloud/daemon_config.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/config_test_helper.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using testing::LoadText;
using testing::OptionsFor;
using testing::Sources;

constexpr std::string_view kSecret = "sk-live-9f8e7d6c5b4a3210";

DaemonConfig BuiltIn() {
  DaemonConfig c;
  c.policy_source.value = "legacy";
  return c;
}

TEST(LoadDaemonConfig, MissingFileGivesTheBuiltInValues) {
  testutil::TempEnv env;
  auto cfg = LoadDaemonConfig(env.Path("config/config.yaml").string(), OptionsFor({}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(*cfg, BuiltIn());
  EXPECT_EQ(cfg->api_url, kDefaultAPIURL);
  EXPECT_EQ(cfg->ingest_url, kDefaultIngestURL);
  EXPECT_EQ(cfg->policy_source.value, "legacy");
  EXPECT_FALSE(cfg->policy_source.UsePack());
  EXPECT_EQ(cfg->ne_recover_window_seconds, 45);
  EXPECT_TRUE(cfg->ne_watchdog_enabled);
  EXPECT_TRUE(cfg->otel_enabled);
  EXPECT_EQ(cfg->otel_grpc_addr, "127.0.0.1:4317");
  EXPECT_EQ(cfg->otel_http_addr, "127.0.0.1:4318");
  EXPECT_EQ(cfg->token_source.value, "");
  EXPECT_TRUE(cfg->Refusals().empty());
}

TEST(LoadDaemonConfig, DefaultPathIsInTheConfigurationFolder) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  EXPECT_EQ(DefaultConfigPath(), paths::ConfigDir() + "/config.yaml");
  testutil::WriteFile(DefaultConfigPath(), "log_level: debug\n");
  auto cfg = LoadDaemonConfig("", OptionsFor({}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->log_level, "debug");
  paths::ResetCacheForTest();
}

TEST(LoadDaemonConfig, EmptyAndCommentOnlyFilesLoadLikeNoFile) {
  testutil::TempEnv env;
  for (const std::string text : {"", "\n\n", "# only a comment\n   # another\n", "---\n", "~\n"}) {
    auto cfg = LoadText(env, text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    EXPECT_EQ(*cfg, BuiltIn()) << text;
  }
}

TEST(LoadDaemonConfig, FileOverTheCapIsRefused) {
  testutil::TempEnv env;
  std::string at_cap = "#" + std::string(kMaxConfigFileBytes - 2, 'x') + "\n";
  ASSERT_EQ(at_cap.size(), 1048576u);
  auto ok = LoadText(env, at_cap);
  ASSERT_TRUE(ok) << ok.error().Text();

  auto over = LoadText(env, at_cap + "\n");
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), safeopen::kErrCapExceeded)) << over.error().Text();
}

TEST(LoadDaemonConfig, LinkAtTheConfigPathIsRefused) {
  testutil::TempEnv env;
  const auto real = env.Path("elsewhere/real.yaml");
  testutil::WriteFile(real, "token: abc\n");
  const auto link = env.Path("config/config.yaml");
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(real, link);
  auto cfg = LoadDaemonConfig(link.string(), OptionsFor({}));
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(Is(cfg.error(), safeopen::kErrLeafLink)) << cfg.error().Text();
}

TEST(LoadDaemonConfig, DirectoryAtTheConfigPathIsRefused) {
  testutil::TempEnv env;
  std::filesystem::create_directories(env.Path("config/config.yaml"));
  auto cfg = LoadDaemonConfig(env.Path("config/config.yaml").string(), OptionsFor({}));
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(IsNotExist(cfg.error()));
}

const std::string kLocalModeTail =
    " (quoted \"true\", 1/0, and yes/no/on/off are all refused: this key disables cloud reporting, "
    "so it may not be ambiguous)";
const std::string kPolicyTail =
    " (this selects the enforcement-rule delivery path, so it may not be ambiguous)";

// The keys that decide where data goes or what is enforced: exact values or
// the load stops with their message.
TEST(LoadDaemonConfig, ExactValuesStopTheDaemonWhenWrittenOtherwise) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"local_mode: True\n", "local_mode must be exactly `true` or `false`, got \"True\"" + kLocalModeTail},
      {"local_mode: \"true\"\n", "local_mode must be exactly `true` or `false`, got \"true\"" + kLocalModeTail},
      {"local_mode: yes\n", "local_mode must be exactly `true` or `false`, got \"yes\"" + kLocalModeTail},
      {"local_mode: 1\n", "local_mode must be exactly `true` or `false`, got \"1\"" + kLocalModeTail},
      {"local_mode: off\n", "local_mode must be exactly `true` or `false`, got \"off\"" + kLocalModeTail},
      {"local_mode: [true]\n", "local_mode must be exactly `true` or `false`, got \"\"" + kLocalModeTail},
      {"local_mode: " + std::string(kSecret) + "\n",
       "local_mode must be exactly `true` or `false`, got \"<24 bytes, not shown>\"" + kLocalModeTail},
      {"local_mode:\n", ""},
      {"local_mode: true\n", ""},
      {"local_mode: false\n", ""},
      {"policy_source: Pack\n", "policy_source must be exactly \"legacy\" or \"pack\", got \"Pack\"" + kPolicyTail},
      {"policy_source: \" pack\"\n",
       "policy_source must be exactly \"legacy\" or \"pack\", got \"<5 bytes, not shown>\"" + kPolicyTail},
      {"policy_source: 5\n", "policy_source must be a string \"legacy\" or \"pack\", got !!int value \"5\""},
      {"policy_source: [pack]\n", "policy_source must be a string \"legacy\" or \"pack\", got !!seq value \"\""},
      {"policy_source: !custom pack\n",
       "policy_source must be a string \"legacy\" or \"pack\", got a custom tag value \"pack\""},
      {"policy_source: pack\n", ""},
      {"policy_source: legacy\n", ""},
      {"execwarden:\n  auth: maybe\n", "execwarden.auth must be \"on\" or \"off\", got \"maybe\""},
      {"execwarden:\n  auth: true\n",
       "execwarden.auth must be the string \"on\" or \"off\", got !!bool value \"true\""},
      {"execwarden:\n  auth: {a: b}\n",
       "execwarden.auth must be the string \"on\" or \"off\", got !!map value \"\""},
      {"execwarden:\n  auth: on\n", ""},
      {"execwarden:\n  auth:\n", ""},
      // The refusal written first wins; type errors before it are not reported.
      {"remote_terminate_enabled: maybe\nlocal_mode: 1\npolicy_source: Pack\n",
       "local_mode must be exactly `true` or `false`, got \"1\"" + kLocalModeTail},
  };
  testutil::TempEnv env;
  for (const Case& c : cases) {
    auto cfg = LoadText(env, c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.yaml << ": " << cfg.error().Text();
    } else {
      ASSERT_FALSE(cfg) << c.yaml;
      EXPECT_EQ(cfg.error().Text(), c.error) << c.yaml;
    }
  }
}

TEST(LoadDaemonConfig, ExactValuesDecode) {
  testutil::TempEnv env;
  auto cfg = LoadText(env, "local_mode: true\npolicy_source: pack\nexecwarden:\n  auth: on\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->local_mode.Bool());
  EXPECT_TRUE(cfg->policy_source.UsePack());
  EXPECT_TRUE(cfg->exec_warden.AuthOn());

  cfg = LoadText(env, "execwarden:\n  auth: off\nlocal_mode:\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE(cfg->exec_warden.AuthOn());
  EXPECT_FALSE(cfg->local_mode.Bool());
}

TEST(LoadDaemonConfig, PolicySourceEmptyTextKeepsTheManagedPreferenceAway) {
  testutil::TempEnv env;
  Sources s;
  s.prefs["policy_source"] = "pack";
  auto quoted = LoadText(env, "policy_source: \"\"\n", s);
  ASSERT_TRUE(quoted) << quoted.error().Text();
  EXPECT_EQ(quoted->policy_source.value, "legacy");

  auto absent = LoadText(env, "policy_source:\n", s);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_EQ(absent->policy_source.value, "pack");

  s.prefs["policy_source"] = "Pack";
  auto bad = LoadText(env, "", s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "managed preference io.tovra.agent policy_source: policy_source must be exactly "
            "\"legacy\" or \"pack\", got \"Pack\"" +
                kPolicyTail);
}

TEST(LoadDaemonConfig, TypeErrorsAreGatheredOverTheDocument) {
  testutil::TempEnv env;
  auto cfg = LoadText(env,
                      "remote_terminate_enabled: maybe\n"
                      "ne_recover_window_seconds: abc\n"
                      "memory_limit_mb: " + std::string(kSecret) + "\n"
                      "token: [a, b]\n"
                      "approval:\n  hold_seconds: soon\n"
                      "agentident: 3\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "yaml: decode errors:\n"
            "  line 1: cannot decode !!str `maybe` into bool\n"
            "  line 2: cannot decode !!str `abc` into integer\n"
            "  line 3: cannot decode !!str `<more than 10 bytes, not shown>` into integer\n"
            "  line 4: cannot decode !!seq into string\n"
            "  line 6: cannot decode !!str `soon` into integer\n"
            "  line 7: cannot decode !!int `3` into agent identification config");
}

TEST(LoadDaemonConfig, ReaderErrorsAreRedacted) {
  const std::string secret(kSecret);
  const std::vector<std::string> texts = {
      "token: " + secret + "\ntoken: " + secret + "x\n",  // duplicate key
      "token: \"" + secret + "\n",                          // unclosed quote
      "token: {a: " + secret + "\n",                         // unclosed bracket
      "log_level: \"abc\ntoken: " + secret + "\"\n",         // swallowed token
      "token: " + secret + "\n---\nlocal_mode: true\n",       // later document
      "token: " + secret + "\n---\n[" + secret + "\n",        // later document does not parse
      "local_mode: \"" + secret + "\"\n",
      "memory_limit_mb: {" + secret + ": 1}\n",
      "- " + secret + "\n",
  };
  testutil::TempEnv env;
  for (const std::string& text : texts) {
    auto cfg = LoadText(env, text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().Text().find(secret.substr(3)), std::string::npos)
        << text << " -> " << cfg.error().Text();
  }
}

TEST(LoadDaemonConfig, DuplicateKeyIsTheReadersError) {
  testutil::TempEnv env;
  auto cfg = LoadText(env, "token: a\ntoken: b\n");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("\"token\" already defined at line 1"), std::string::npos)
      << cfg.error().Text();
}

TEST(LoadDaemonConfig, NestingAndAliasExpansionAreBounded) {
  testutil::TempEnv env;
  auto deep = LoadText(env, "token: " + std::string(500, '[') + std::string(500, ']') + "\n");
  EXPECT_FALSE(deep);

  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, c - 1,
                        c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  auto expanded = LoadText(env, bomb);
  EXPECT_FALSE(expanded);
}

TEST(LoadDaemonConfig, NullKeepsDefaultsAndEmptyTextClears) {
  testutil::TempEnv env;
  auto cfg = LoadText(env,
                      "ingest_url: \"\"\napi_url:\notel_grpc_addr: ~\n"
                      "device_key_max_age_days:\nazure_openai_resources:\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->ingest_url, "");
  EXPECT_EQ(cfg->EffectiveIngestURL(), kDefaultIngestURL);
  EXPECT_EQ(cfg->api_url, kDefaultAPIURL);
  EXPECT_EQ(cfg->otel_grpc_addr, "127.0.0.1:4317");
  EXPECT_FALSE(cfg->device_key_max_age_days);
  EXPECT_TRUE(cfg->azure_openai_resources.empty());

  cfg = LoadText(env, "ingest_url:\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ingest_url, kDefaultIngestURL);
}

TEST(LoadDaemonConfig, EveryFieldDecodes) {
  testutil::TempEnv env;
  auto cfg = LoadText(env, R"(token: tok
api_url: https://api.example.test
log_level: debug
log_file: /tmp/x.log
cloud_api: c
local_monitoring: true
dylib_path: /opt/lib.so
ingest_url: https://ingest.example.test
remote_terminate_enabled: true
device_key_max_age_days: 90
memory_limit_mb: 512
memory_warn_mb: 400
approval:
  enabled: true
  surface: tray
  hold_seconds: 20
  guidance: false
  lock_screen_redaction: true
  compat_native_ask: false
agentident:
  track_root: true
ne_watchdog_enabled: false
ne_recover_window_seconds: 120
otel_enabled: false
otel_grpc_addr: 127.0.0.1:5317
otel_http_addr: "[::1]:5318"
azure_openai_resources: [a.openai.azure.com, b.openai.azure.com]
tenant_pin_mode: enforce
tenant_pin_org_id: 0f0e0d0c-0b0a-0908-0706-050403020100
tenant_pin_tofu: "no"
command_signature_mode: "off"
command_signing_pubkeys: [AAAA]
colour: blue
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const DaemonConfig& c = *cfg;
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.token_source.value, "file");
  EXPECT_FALSE(c.token_source.Bootstrap());
  EXPECT_EQ(c.api_url, "https://api.example.test");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.log_file, "/tmp/x.log");
  EXPECT_EQ(c.cloud_api, "c");
  EXPECT_TRUE(c.local_monitoring);
  EXPECT_EQ(c.dylib_path, "/opt/lib.so");
  EXPECT_EQ(c.EffectiveIngestURL(), "https://ingest.example.test");
  EXPECT_TRUE(c.remote_terminate_enabled);
  EXPECT_EQ(c.device_key_max_age_days, 90);
  EXPECT_EQ(c.memory_limit_mb, 512);
  EXPECT_EQ(c.memory_warn_mb, 400);
  EXPECT_EQ(c.approval, (ApprovalConfig{true, "tray", 20, false, true, false}));
  EXPECT_TRUE(c.agent_ident.track_root);
  EXPECT_FALSE(c.ne_watchdog_enabled);
  EXPECT_EQ(c.ne_recover_window_seconds, 120);
  EXPECT_FALSE(c.otel_enabled);
  EXPECT_EQ(c.otel_grpc_addr, "127.0.0.1:5317");
  EXPECT_EQ(c.otel_http_addr, "[::1]:5318");
  EXPECT_EQ(c.azure_openai_resources, (std::vector<std::string>{"a.openai.azure.com", "b.openai.azure.com"}));
  EXPECT_EQ(c.tenant_pin_mode, "enforce");
  EXPECT_EQ(c.tenant_pin_org_id, "0f0e0d0c-0b0a-0908-0706-050403020100");
  EXPECT_EQ(c.tenant_pin_tofu, "no");
  EXPECT_EQ(c.command_signature_mode, "off");
  EXPECT_EQ(c.command_signing_pubkeys, std::vector<std::string>{"AAAA"});
  EXPECT_TRUE(c.Refusals().empty());
}

// defaults < file < managed preferences (only where the file is silent) <
// environment < flags.
TEST(LoadDaemonConfig, SourcesApplyInOrder) {
  testutil::TempEnv env;
  const std::string api_file = "https://file.example.test";
  const std::string api_pref = "https://pref.example.test";
  const std::string api_env = "https://env.example.test";
  const std::string api_flag = "https://flag.example.test";

  Sources prefs_only;
  prefs_only.prefs = {{"token", "pref-token"}, {"api_url", api_pref}};

  // Defaults alone.
  auto cfg = LoadText(env, "");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_url, kDefaultAPIURL);

  // A managed preference fills what the file leaves silent.
  cfg = LoadText(env, "", prefs_only);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, "pref-token");
  EXPECT_EQ(cfg->token_source.value, "managed_pref");
  EXPECT_TRUE(cfg->token_source.Bootstrap());
  EXPECT_EQ(cfg->api_url, api_pref);

  // The file's api_url stands against the managed one.
  cfg = LoadText(env, "api_url: " + api_file + "\n", prefs_only);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_url, api_file);
  EXPECT_EQ(cfg->token, "pref-token");

  // With a token in the file neither preference is read.
  cfg = LoadText(env, "token: file-token\n", prefs_only);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, "file-token");
  EXPECT_EQ(cfg->token_source.value, "file");
  EXPECT_EQ(cfg->api_url, kDefaultAPIURL);

  // The environment wins over file and preferences.
  Sources all = prefs_only;
  all.env = {{"TOVRA_DEPLOY_TOKEN", "env-token"}, {"TOVRA_API_URL", api_env},
             {"TOVRA_INGEST_URL", "https://ingest.env.test"}};
  cfg = LoadText(env, "token: file-token\napi_url: " + api_file + "\n", all);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, "env-token");
  EXPECT_EQ(cfg->token_source.value, "env");
  EXPECT_TRUE(cfg->token_source.Bootstrap());
  EXPECT_EQ(cfg->api_url, api_env);
  EXPECT_EQ(cfg->ingest_url, "https://ingest.env.test");

  // The flags come last.
  ApplyConfigFlags(*cfg, ConfigFlags{.api_url = api_flag});
  EXPECT_EQ(cfg->api_url, api_flag);
  ApplyConfigFlags(*cfg, ConfigFlags{});
  EXPECT_EQ(cfg->api_url, api_flag);

  // Empty environment values count as unset.
  Sources empty_env;
  empty_env.env = {{"TOVRA_DEPLOY_TOKEN", ""}, {"TOVRA_API_URL", ""}};
  cfg = LoadText(env, "token: file-token\n", empty_env);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, "file-token");
  EXPECT_EQ(cfg->api_url, kDefaultAPIURL);
}

TEST(LoadDaemonConfig, EnvironmentRules) {
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> env;
    int64_t window;
    bool watchdog;
    bool otel;
  };
  const std::vector<Case> cases = {
      {"ne_recover_window_seconds: 10\n", {}, 30, true, true},
      {"ne_recover_window_seconds: 50\n", {{"TOVRA_NE_RECOVER_WINDOW_SECONDS", "0"}}, 50, true, true},
      {"ne_recover_window_seconds: 50\n", {{"TOVRA_NE_RECOVER_WINDOW_SECONDS", "abc"}}, 50, true, true},
      {"ne_recover_window_seconds: 50\n", {{"TOVRA_NE_RECOVER_WINDOW_SECONDS", "-5"}}, 50, true, true},
      {"", {{"TOVRA_NE_RECOVER_WINDOW_SECONDS", "12"}}, 30, true, true},
      {"", {{"TOVRA_NE_RECOVER_WINDOW_SECONDS", "90"}}, 90, true, true},
      {"", {{"TOVRA_OTEL", "FALSE"}}, 45, true, false},
      {"", {{"TOVRA_OTEL", "0"}}, 45, true, false},
      {"otel_enabled: false\n", {{"TOVRA_OTEL", "no"}}, 45, true, true},
      {"", {{"TOVRA_NE_WATCHDOG", "False"}}, 45, false, true},
      {"ne_watchdog_enabled: false\n", {{"TOVRA_NE_WATCHDOG", "yes"}}, 45, true, true},
  };
  testutil::TempEnv env;
  for (const Case& c : cases) {
    Sources s;
    s.env = c.env;
    auto cfg = LoadText(env, c.yaml, s);
    ASSERT_TRUE(cfg) << c.yaml;
    EXPECT_EQ(cfg->ne_recover_window_seconds, c.window) << c.yaml;
    EXPECT_EQ(cfg->ne_watchdog_enabled, c.watchdog) << c.yaml;
    EXPECT_EQ(cfg->otel_enabled, c.otel) << c.yaml;
  }
}

TEST(LoadDaemonConfig, ListenAddressesNeedAPortInRange) {
  struct Case {
    std::string yaml;
    std::string want;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"otel_grpc_addr: 127.0.0.1:65535\n", "127.0.0.1:65535", false},
      {"otel_grpc_addr: \"[::1]:1\"\n", "[::1]:1", false},
      {"otel_grpc_addr: 127.0.0.1:65536\n", "127.0.0.1:4317", true},
      {"otel_grpc_addr: 127.0.0.1:0\n", "127.0.0.1:4317", true},
      {"otel_grpc_addr: \":0\"\n", "127.0.0.1:4317", true},
      {"otel_grpc_addr: \"\"\n", "127.0.0.1:4317", true},
      {"otel_grpc_addr: localhost\n", "127.0.0.1:4317", true},
      {"otel_grpc_addr: 127.0.0.1:-1\n", "127.0.0.1:4317", true},
  };
  testutil::TempEnv env;
  for (const Case& c : cases) {
    auto cfg = LoadText(env, c.yaml);
    ASSERT_TRUE(cfg) << c.yaml;
    EXPECT_EQ(cfg->otel_grpc_addr, c.want) << c.yaml;
    const auto refusals = cfg->Refusals();
    ASSERT_EQ(refusals.size(), c.refused ? 1u : 0u) << c.yaml;
    if (c.refused) {
      EXPECT_EQ(refusals[0].source, "file");
      EXPECT_EQ(refusals[0].key, "otel_grpc_addr");
      EXPECT_EQ(refusals[0].resolved, "127.0.0.1:4317");
      EXPECT_EQ(refusals[0].error, "must be host:port with a port from 1 to 65535");
    }
  }

  Sources s;
  s.env = {{"TOVRA_OTEL_HTTP_ADDR", "0.0.0.0:99999"}, {"TOVRA_OTEL_GRPC_ADDR", "127.0.0.1:7000"}};
  auto cfg = LoadText(env, "otel_http_addr: 127.0.0.1:6000\n", s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->otel_http_addr, "127.0.0.1:6000");
  EXPECT_EQ(cfg->otel_grpc_addr, "127.0.0.1:7000");
}

TEST(LoadDaemonConfig, ManagedPreferenceFailuresAreRecordedOnce) {
  testutil::TempEnv env;
  Sources s;
  s.pref_errors = {{"token", "boom"}, {"api_url", "second"}};
  auto cfg = LoadText(env, "", s);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->token, "");
  EXPECT_EQ(cfg->managed_pref_error,
            "could not read \"token\" from managed preference domain io.tovra.agent: boom");
}

TEST(LoadDaemonConfig, ManagedFileTelemetryModes) {
  testutil::TempEnv env;
  Sources s;
  s.prefs = {{"file_telemetry_noise_filter", "enforce"},
             {"file_telemetry_aggregation", std::string(kSecret)}};
  auto cfg = LoadText(env, "", s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->file_telemetry.noise_filter, "enforce");
  EXPECT_EQ(cfg->file_telemetry.aggregation, "shadow");
  EXPECT_EQ(cfg->Refusals(),
            (std::vector<ConfigError>{{"managed_pref", "file_telemetry_aggregation",
                                       "<24 bytes, not shown>", "shadow",
                                       "must be exactly \"off\", \"shadow\" or \"enforce\""}}));

  cfg = LoadText(env, "file_telemetry:\n  noise_filter: \"off\"\n  aggregation: enforce\n", s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->file_telemetry.noise_filter, "off");
  EXPECT_EQ(cfg->file_telemetry.aggregation, "enforce");
  EXPECT_TRUE(cfg->Refusals().empty());
}

TEST(LoadDaemonConfig, ManagedTenantPinAndSignaturePreferences) {
  testutil::TempEnv env;
  Sources s;
  s.prefs = {{"tenant_pin_mode", "enforce"},
             {"tenant_pin_tofu", "off"},
             {"tenant_pin_org_id", "0F0E0D0C-0B0A-0908-0706-050403020100"},
             {"command_signature_mode", "enforce"}};
  auto cfg = LoadText(env, "tenant_pin_mode: \"  \"\n", s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tenant_pin_mode, "enforce");
  EXPECT_TRUE(cfg->tenant_pin_mode_managed);
  EXPECT_EQ(cfg->tenant_pin_tofu, "off");
  EXPECT_TRUE(cfg->tenant_pin_org_id_managed);
  EXPECT_TRUE(cfg->command_signature_mode_managed);

  cfg = LoadText(env, "tenant_pin_mode: warn\ncommand_signature_mode: \"off\"\n", s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tenant_pin_mode, "warn");
  EXPECT_FALSE(cfg->tenant_pin_mode_managed);
  EXPECT_EQ(cfg->command_signature_mode, "off");
  EXPECT_FALSE(cfg->command_signature_mode_managed);
}

TEST(LoadDaemonConfig, Utf16FileLoads) {
  testutil::TempEnv env;
  const std::string utf8 = "token: abc\nlocal_mode: true\n";
  std::string utf16 = "\xff\xfe";
  for (char c : utf8) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  auto cfg = LoadText(env, utf16);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->token, "abc");
  EXPECT_TRUE(cfg->local_mode.Bool());
}

TEST(ReadManagedPrefFromDefaults, OnlyKnownKeysAndAllAbsentHere) {
  auto unknown = ReadManagedPrefFromDefaults("colour");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "\"colour\" is not a managed preference key Tovra reads");
  for (std::string_view key : {"token", "api_url", "policy_source", "es_coalescer_exec_key"}) {
    auto v = ReadManagedPrefFromDefaults(key);
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), kErrManagedPrefAbsent)) << key;
  }
}

}  // namespace
}  // namespace tovra::cloud
