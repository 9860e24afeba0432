#include "internal/daemon/local_policy.h"

#include <gtest/gtest.h>

#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

class LocalPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.UnsetEnv("TOVRA_DATA_DIR");
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Write(std::string_view name, std::string_view body) {
    const auto p = env_.Path(std::string(name));
    testutil::WriteFile(p, std::string(body));
    return p.string();
  }
  testutil::TempEnv env_;
};

TEST_F(LocalPolicyTest, MissingFileGivesTheDefaults) {
  auto p = LoadLocalPolicy("");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->data_dir, "~/.tovra");
  EXPECT_EQ(p->log_level, "info");
  EXPECT_FALSE(p->mask_secrets.has_value());
  EXPECT_FALSE(p->risk.has_value());
  const std::string missing = env_.Path("none.json").string();
  auto q = LoadLocalPolicy(missing);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data_dir, missing);
}

TEST_F(LocalPolicyTest, ReadsSwitchesAndTheRiskBlock) {
  env_.SetEnv("RISK_KEY", "k-123");
  const std::string file = Write("policy.json", R"({
    "version": 2, "Log_Level": "debug",
    "forward_proxy": {"mask_secrets": false, "log_bodies": null, "tls_interception": true, "domains": []},
    "behavioral": {"enabled": true},
    "risk": {"flag": 40, "keywords": [{"pattern": "rm -rf", "boost": 10}],
             "risk_api": {"url": "http://127.0.0.1:9", "api_key": "$ENV{RISK_KEY}", "enabled": true}},
    "servers": [{"server": "*"}]
  })");
  auto p = LoadLocalPolicy(file);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->version, 2);
  EXPECT_EQ(p->log_level, "debug");
  EXPECT_EQ(p->data_dir, paths::Dir(file));
  EXPECT_EQ(p->mask_secrets, std::optional<bool>(false));
  EXPECT_FALSE(p->log_bodies.has_value());
  EXPECT_EQ(p->tls_interception, std::optional<bool>(true));
  EXPECT_TRUE(p->behavioral_enabled);
  ASSERT_TRUE(p->risk.has_value());
  EXPECT_EQ(p->risk->flag, std::optional<int>(40));
  ASSERT_TRUE(p->risk->remote_api.has_value());
  EXPECT_EQ(p->risk->remote_api->url, "http://127.0.0.1:9");
  EXPECT_EQ(p->risk->remote_api->api_key, "k-123");
  // A folder names its policy.json.
  auto q = LoadLocalPolicy(paths::Dir(file));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->mask_secrets, std::optional<bool>(false));
}

TEST_F(LocalPolicyTest, BrokenFilesAreErrors) {
  for (std::string_view body : {"{not json", R"({"forward_proxy": {"mask_secrets": "no"}})", R"({"risk": []})",
                                R"({"data_dir": 3})"}) {
    auto p = LoadLocalPolicy(Write("bad.json", body));
    EXPECT_FALSE(p) << body;
  }
}

}  // namespace
}  // namespace tovra::daemon
