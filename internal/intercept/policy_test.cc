#include "internal/intercept/policy.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::intercept {
namespace {

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.UnsetEnv("TOVRA_DATA_DIR");
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Write(const std::string& name, const std::string& body) {
    const auto p = env_.Path(name);
    testutil::WriteFile(p, body);
    return p.string();
  }
  testutil::TempEnv env_;
};

TEST_F(PolicyTest, MissingFileGivesTheDefaultsUnexpanded) {
  const std::string folder = env_.Path("nowhere").string();
  const std::string missing_json = env_.Path("nowhere/p.json").string();
  struct Case {
    std::string path, data_dir;
  };
  const std::vector<Case> cases = {
      {"", "~/.tovra"},
      {folder, folder},
      {missing_json, missing_json},
      {"~/odd", "~/odd"},
  };
  for (const auto& c : cases) {
    auto p = LoadPolicy(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error().Text();
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->data_dir, c.data_dir) << c.path;
    EXPECT_EQ(p->log_level, "info");
    ASSERT_EQ(p->servers.size(), 1u);
    EXPECT_EQ(p->servers[0].server, "*");
    EXPECT_EQ(p->servers[0].default_action, "allow");
    EXPECT_TRUE(p->servers[0].tools.empty());
    EXPECT_FALSE(p->forward_proxy || p->risk || p->cloud || p->auth_service || p->hook || p->behavioral);
  }
}

TEST_F(PolicyTest, ChoosesTheFile) {
  const std::string in_env = Write("envdir/policy.json", R"({"log_level":"warn"})");
  const std::string in_folder = Write("folder/policy.json", R"({"log_level":"debug"})");
  const std::string named = Write("other/named.json", R"({"log_level":"error"})");
  env_.SetEnv("TOVRA_DATA_DIR", paths::Dir(in_env));
  struct Case {
    std::string path, level, data_dir;
  };
  const std::vector<Case> cases = {
      {"", "warn", paths::Dir(in_env)},
      {paths::Dir(in_folder), "debug", paths::Dir(in_folder)},
      {named, "error", paths::Dir(named)},
      // A .json path is cleaned before it is read.
      {paths::Dir(named) + "/./named.json", "error", paths::Dir(named)},
  };
  for (const auto& c : cases) {
    auto p = LoadPolicy(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error().Text();
    EXPECT_EQ(p->log_level, c.level) << c.path;
    EXPECT_EQ(p->data_dir, c.data_dir) << c.path;
    // A file present without servers has none: the default entry is only
    // for a missing file.
    EXPECT_TRUE(p->servers.empty());
    EXPECT_EQ(p->version, 0);
  }
}

TEST_F(PolicyTest, ReadsEveryBlock) {
  const std::string file = Write("policy.json", R"({
    "Version": 3, "data_dir": "/var/tovra-data", "LOG_LEVEL": "debug", "fail_mode": "open",
    "servers": [{"server": "fs", "default_action": "deny",
                 "tools": [{"tool": "write_*", "action": "deny"}, {"tool": "read", "action": "allow"}]}],
    "risk": {"flag": 30, "patterns": [{"tool": "Drop*", "base_score": 80}],
             "risk_api": {"url": "https://risk.example", "customer_id": "c1", "enabled": true, "timeout_ms": 900}},
    "auth_service": {"base_url": "https://auth.example", "customer_id": "c2", "enabled": true,
                     "timeout_ms": 5, "key_refresh_seconds": 60},
    "approval_required": true, "approval_timeout_seconds": 45, "rate_limit_rpm": 7, "rate_limit_burst": 2,
    "_signature": "sig", "auto_register_agents": true, "default_agent_scopes": "read",
    "forward_proxy": {"default_action": "deny",
                      "domains": [{"domain": "*.example.com", "action": "allow"}, {"domain": "x", "action": "deny"}],
                      "log_bodies": false, "max_body_log_size": 1024, "mask_secrets": true,
                      "tls_interception": false},
    "cloud": {"url": "https://cloud.example", "api_key": "plain"},
    "behavioral": {"enabled": true, "shadow_mode": true},
    "hook": {"capture_prompt_text": false},
    "unknown_key": {"ignored": [1, 2]}
  })");
  auto p = LoadPolicy(file);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->version, 3);
  EXPECT_EQ(p->data_dir, "/var/tovra-data");
  EXPECT_EQ(p->log_level, "debug");
  EXPECT_EQ(GetFailMode(*p), "open");
  ASSERT_EQ(p->servers.size(), 1u);
  EXPECT_EQ(p->servers[0].server, "fs");
  EXPECT_EQ(p->servers[0].default_action, "deny");
  ASSERT_EQ(p->servers[0].tools.size(), 2u);
  EXPECT_EQ(p->servers[0].tools[0].tool, "write_*");
  EXPECT_EQ(p->servers[0].tools[1].action, "allow");
  ASSERT_TRUE(p->risk);
  EXPECT_EQ(p->risk->flag, std::optional<int>(30));
  ASSERT_EQ(p->risk->patterns.size(), 1u);
  EXPECT_EQ(p->risk->patterns[0].base_score, 80);
  ASSERT_TRUE(p->risk->remote_api);
  EXPECT_EQ(p->risk->remote_api->customer_id, "c1");
  EXPECT_EQ(p->risk->remote_api->GetTimeout(), std::chrono::milliseconds(900));
  ASSERT_TRUE(p->auth_service);
  EXPECT_EQ(p->auth_service->base_url, "https://auth.example");
  EXPECT_EQ(p->auth_service->key_refresh_seconds, 60);
  EXPECT_TRUE(p->approval_required);
  EXPECT_EQ(GetApprovalTimeout(*p), 45);
  EXPECT_EQ(GetRateLimitRpm(*p), 7);
  EXPECT_EQ(GetRateLimitBurst(*p), 2);
  EXPECT_EQ(p->signature, "sig");
  EXPECT_TRUE(p->auto_register_agents);
  EXPECT_EQ(p->default_agent_scopes, "read");
  ASSERT_TRUE(p->forward_proxy);
  EXPECT_EQ(p->forward_proxy->default_action, "deny");
  ASSERT_EQ(p->forward_proxy->domains.size(), 2u);
  EXPECT_EQ(p->forward_proxy->domains[0].domain, "*.example.com");
  EXPECT_EQ(p->forward_proxy->domains[1].action, "deny");
  EXPECT_FALSE(GetLogBodies(p->forward_proxy));
  EXPECT_EQ(GetMaxBodyLogSize(p->forward_proxy), 1024);
  EXPECT_TRUE(GetMaskSecrets(p->forward_proxy));
  EXPECT_FALSE(TLSInterceptionEnabled(*p));
  EXPECT_TRUE(TLSInterceptionConfigured(*p));
  ASSERT_TRUE(p->cloud);
  EXPECT_EQ(p->cloud->api_key, "plain");
  ASSERT_TRUE(p->behavioral);
  EXPECT_TRUE(p->behavioral->shadow_mode);
  EXPECT_FALSE(GetCapturePromptText(p->hook));
}

TEST_F(PolicyTest, NullBlocksAndDuplicateKeys) {
  const std::string file = Write("policy.json", R"({
    "forward_proxy": null, "cloud": null, "hook": null, "risk": null, "servers": null,
    "log_level": "info", "log_level": "warn",
    "behavioral": {"enabled": true}, "Behavioral": {"shadow_mode": true}
  })");
  auto p = LoadPolicy(file);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->forward_proxy || p->cloud || p->hook || p->risk);
  EXPECT_TRUE(p->servers.empty());
  EXPECT_EQ(p->log_level, "warn");
  // A repeated block is decoded into the earlier one.
  ASSERT_TRUE(p->behavioral);
  EXPECT_TRUE(p->behavioral->enabled);
  EXPECT_TRUE(p->behavioral->shadow_mode);
}

TEST_F(PolicyTest, AccessorDefaults) {
  PolicyConfig none;
  PolicyConfig empty_blocks;
  empty_blocks.forward_proxy = ForwardProxyPolicy{.max_body_log_size = -5};
  empty_blocks.hook = HookPolicy{};
  empty_blocks.fail_mode = "OPEN";
  empty_blocks.approval_timeout_seconds = -1;
  for (const PolicyConfig* p : {&none, &empty_blocks}) {
    EXPECT_TRUE(GetLogBodies(p->forward_proxy));
    EXPECT_TRUE(GetMaskSecrets(p->forward_proxy));
    EXPECT_EQ(GetMaxBodyLogSize(p->forward_proxy), 262144);
    EXPECT_TRUE(GetCapturePromptText(p->hook));
    EXPECT_TRUE(TLSInterceptionEnabled(*p));
    EXPECT_FALSE(TLSInterceptionConfigured(*p));
    EXPECT_EQ(GetApprovalTimeout(*p), 300);
    EXPECT_EQ(GetRateLimitRpm(*p), 60);
    EXPECT_EQ(GetRateLimitBurst(*p), 10);
    EXPECT_EQ(GetFailMode(*p), "closed");
  }
  PolicyConfig tls_on;
  tls_on.forward_proxy = ForwardProxyPolicy{.tls_interception = true};
  EXPECT_TRUE(TLSInterceptionConfigured(tls_on));
  EXPECT_TRUE(TLSInterceptionEnabled(tls_on));
}

TEST_F(PolicyTest, DataDirExpansion) {
  const std::string home = env_.Path("home").string();
  env_.SetEnv("HOME", home);
  struct Case {
    std::string file_value, want;
  };
  const std::vector<Case> cases = {
      {"~/.tovra", home + "/.tovra"},
      {"~/a/../b/", home + "/b"},
      {"~", "~"},
      {"~\\\\x", "~\\x"},
      {"/abs/~/x", "/abs/~/x"},
      {"relative", "relative"},
  };
  for (const auto& c : cases) {
    auto p = LoadPolicy(Write("policy.json", R"({"data_dir": ")" + c.file_value + R"("})"));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->data_dir, c.want) << c.file_value;
  }
  EXPECT_EQ(ResolveDataDir("~/x/./y"), home + "/x/y");
  env_.SetEnv("HOME", "");
  EXPECT_EQ(ResolveDataDir("~/x/./y"), "x/y");
  env_.UnsetEnv("HOME");
  EXPECT_EQ(ResolveDataDir("~/x"), "x");
}

TEST_F(PolicyTest, EnvironmentSubstitution) {
  env_.SetEnv("POL_SET", "val");
  env_.SetEnv("POL_OTHER", "two");
  env_.SetEnv("POL_EMPTY", "");
  env_.UnsetEnv("POL_UNSET");
  struct Case {
    std::string value, want;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"$ENV{POL_SET}-suffix", "val-suffix", 0},
      {"pre-$ENV{POL_SET}$ENV{POL_OTHER}", "pre-valtwo", 0},
      {"$ENV{POL_UNSET}", "$ENV{POL_UNSET}", 1},
      {"$ENV{POL_EMPTY}:$ENV{POL_UNSET}", "$ENV{POL_EMPTY}:$ENV{POL_UNSET}", 2},
      {"$ENV{}", "$ENV{}", 0},
      {"$ENV{}$ENV{POL_SET}", "$ENV{}val", 0},
      {"$ENV{POL_SET", "$ENV{POL_SET", 0},
      {"no reference", "no reference", 0},
  };
  for (const auto& c : cases) {
    // Each of the four credential values is substituted; the cloud url is not.
    const std::string body = R"({"cloud": {"url": ")" + c.value + R"(", "api_key": ")" + c.value +
                             R"("}, "auth_service": {"customer_id": ")" + c.value +
                             R"("}, "risk": {"risk_api": {"api_key": ")" + c.value + R"(", "customer_id": ")" +
                             c.value + R"("}}})";
    const std::string file = Write("policy.json", body);
    ::testing::internal::CaptureStderr();
    auto p = LoadPolicy(file);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->cloud->url, c.value);
    EXPECT_EQ(p->cloud->api_key, c.want) << c.value;
    EXPECT_EQ(p->auth_service->customer_id, c.want) << c.value;
    EXPECT_EQ(p->risk->remote_api->api_key, c.want) << c.value;
    EXPECT_EQ(p->risk->remote_api->customer_id, c.want) << c.value;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = err.find("Warning: policy references $ENV{", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(4 * c.warnings)) << c.value << ": " << err;
  }
  ::testing::internal::CaptureStderr();
  auto p = LoadPolicy(Write("policy.json", R"({"cloud": {"api_key": "$ENV{POL_UNSET}"}})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: policy references $ENV{POL_UNSET} but it is not set\n");
  ASSERT_TRUE(p);
}

TEST_F(PolicyTest, Failures) {
  struct Case {
    std::string name, body, error_part;
  };
  const std::vector<Case> cases = {
      {"not json", "{not json", ""},
      {"fraction for an integer", R"({"version": 1.5})", "version"},
      {"text for an integer", R"({"forward_proxy": {"max_body_log_size": "big"}})", "max_body_log_size"},
      {"text for a switch", R"({"forward_proxy": {"mask_secrets": "no"}})", "mask_secrets"},
      {"list for a block", R"({"cloud": []})", "cloud"},
      {"object for a list", R"({"forward_proxy": {"domains": {}}})", "domains"},
      {"number for a rule field", R"({"servers": [{"tools": [{"tool": 1}]}]})", "tool"},
      {"array root", "[]", ""},
  };
  for (const auto& c : cases) {
    auto p = LoadPolicy(Write("bad.json", c.body));
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().Text().find(c.error_part), std::string::npos) << c.name << ": " << p.error().Text();
  }
  // Over the 8 MiB cap.
  std::string big = R"({"_signature": ")";
  big.append(kPolicyFileCap, 'x');
  big += "\"}";
  auto over = LoadPolicy(Write("big.json", big));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Text().starts_with("safeopen: file exceeds size cap")) << over.error().Text();
  // A folder or a FIFO where the file should be: not regular files (the FIFO
  // is not waited on).
  std::filesystem::create_directories(env_.Path("dirpolicy/policy.json"));
  auto dir = LoadPolicy(env_.Path("dirpolicy").string());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Text().starts_with("safeopen: not a regular file")) << dir.error().Text();
  ASSERT_EQ(::mkfifo(env_.Path("fifo.json").c_str(), 0600), 0);
  auto fifo = LoadPolicy(env_.Path("fifo.json").string());
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().Text().starts_with("safeopen: not a regular file")) << fifo.error().Text();
}

}  // namespace
}  // namespace tovra::intercept
