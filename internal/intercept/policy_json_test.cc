#include "internal/intercept/policy_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::intercept {
namespace {

class PolicyJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.UnsetEnv("TOVRA_DATA_DIR");
    env_.SetEnv("RISK_KEY", "k-from-env");
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  PolicyConfig Load(const std::string& body) {
    const auto p = env_.Path("policy.json");
    testutil::WriteFile(p, body);
    auto r = LoadPolicy(p.string());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : PolicyConfig{};
  }
  testutil::TempEnv env_;
};

TEST_F(PolicyJSONTest, TheDefaultsInKeyOrder) {
  EXPECT_EQ(PolicyJSON(DefaultPolicy()),
            R"({"version":1,"data_dir":"~/.tovra","log_level":"info","servers":[{"server":"*","default_action":"allow","tools":[]}]})");
  EXPECT_EQ(PolicyJSON(PolicyConfig{}), R"({"version":0,"data_dir":"","log_level":"","servers":null})");
}

// What a file gives is written back with the omission rules: zero and absent
// values of the "omitted when empty" keys are left out, the others stay, a
// list the file did not give is null and an empty one it gave is [].
TEST_F(PolicyJSONTest, FilesWrittenBack) {
  struct Case {
    std::string name, body, want_tail;  // want_tail follows the data_dir member
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", R"("log_level":"","servers":null})"},
      {"an empty list stays a list", R"({"servers": [], "forward_proxy": {"domains": []}})",
       R"("log_level":"","servers":[],"forward_proxy":{"default_action":"","domains":[],"max_body_log_size":0}})"},
      {"null lists", R"({"servers": null, "forward_proxy": {"domains": null, "log_bodies": false}})",
       R"("log_level":"","servers":null,"forward_proxy":{"default_action":"","domains":null,"log_bodies":false,"max_body_log_size":0}})"},
      {"server without tools", R"({"servers": [{"server": "s", "default_action": "deny"}]})",
       R"("log_level":"","servers":[{"server":"s","default_action":"deny","tools":null}]})"},
      {"omitted when zero, written when set",
       R"({"fail_mode": "open", "approval_required": false, "approval_timeout_seconds": 0, "rate_limit_rpm": 5,
           "_signature": "sig", "auto_register_agents": true, "default_agent_scopes": "",
           "hook": {}, "behavioral": {"enabled": true}, "cloud": {"url": "u"}})",
       R"("log_level":"","fail_mode":"open","servers":null,"rate_limit_rpm":5,"_signature":"sig","auto_register_agents":true,"forward_proxy":null})"},
      {"risk block with substitution",
       R"({"risk": {"flag": 0, "window_seconds": 30, "patterns": [{"tool": "Bash*", "base_score": 40}],
           "risk_api": {"url": "https://r.example", "api_key": "$ENV{RISK_KEY}", "enabled": true}}})",
       R"("log_level":"","servers":null,"risk":{"flag":0,"window_seconds":30,"patterns":[{"tool":"Bash*","base_score":40}],"risk_api":{"url":"https://r.example","api_key":"k-from-env","customer_id":"","enabled":true}}})"},
      {"text is HTML-escaped as the platform's encoder writes it", R"({"log_level": "<b>&"})",
       R"("log_level":"\u003cb\u003e\u0026","servers":null})"},
  };
  for (const Case& c : cases) {
    const PolicyConfig p = Load(c.body);
    const std::string got = PolicyJSON(p);
    const std::string head = R"({"version":0,"data_dir":")" + p.data_dir + R"(",)";
    // The "hook", "behavioral" and "cloud" blocks of the fifth case come after
    // forward_proxy in key order; check them apart.
    if (c.name == "omitted when zero, written when set") {
      EXPECT_EQ(got, head + R"("log_level":"","fail_mode":"open","servers":null,"rate_limit_rpm":5,"_signature":"sig",)"
                            R"("auto_register_agents":true,"cloud":{"url":"u","api_key":""},)"
                            R"("behavioral":{"enabled":true,"shadow_mode":false},"hook":{}})")
          << c.name;
      continue;
    }
    EXPECT_EQ(got, head + c.want_tail) << c.name;
  }
}

TEST_F(PolicyJSONTest, CanonicalMapSortsAndReadsNumbersBack) {
  const PolicyConfig p = Load(R"({"version": 2, "log_level": "debug", "forward_proxy": {"default_action": "deny"}})");
  auto map = PolicyCanonicalMap(p);
  ASSERT_TRUE(map.has_value());
  auto text = crypto::Canonicalize(*map);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"data_dir":")" + p.data_dir +
                       R"(","forward_proxy":{"default_action":"deny","domains":null,"max_body_log_size":0},)"
                       R"("log_level":"debug","servers":null,"version":2})");
  // The same record gives the same digest; a changed rule another one.
  PolicyConfig q = p;
  EXPECT_EQ(crypto::SHA256Hex(*crypto::Canonicalize(*PolicyCanonicalMap(q))), crypto::SHA256Hex(*text));
  EXPECT_EQ(*PolicyDigest(q), crypto::SHA256Hex(*text));
  q.forward_proxy->default_action = "allow";
  EXPECT_NE(crypto::SHA256Hex(*crypto::Canonicalize(*PolicyCanonicalMap(q))), crypto::SHA256Hex(*text));
}

}  // namespace
}  // namespace tovra::intercept
