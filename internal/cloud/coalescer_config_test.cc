#include "internal/cloud/coalescer_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/config_test_helper.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using testing::LoadText;
using testing::Sources;

const std::string kNotABlock =
    "es_coalescer is not a block of keys (write `es_coalescer:` then `  exec_key: <mode>` on the "
    "next line)";
const std::string kTwice = "exec_key is written twice under es_coalescer; neither is run";
const std::string kUnknown = "not a key es_coalescer reads (its one key is exec_key); it changes nothing";
const std::string kFlat =
    "written flat at the top level as `es_coalescer.exec_key:`, a spelling the daemon does not "
    "read; write `es_coalescer:` then `  exec_key: <mode>` on the next line";

TEST(ESCoalescerConfig, BlockAndManagedPreference) {
  struct Case {
    std::string yaml;
    ConfigScalar exec_key;
    std::vector<ESCoalescerProblem> problems;
    ConfigScalar managed;  // with the preference "enforce" offered
  };
  const ConfigScalar pref{"enforce", true, true};
  const std::vector<Case> cases = {
      {"", {}, {}, pref},
      {"es_coalescer:\n", {}, {}, pref},
      {"es_coalescer:\n  exec_key: shadow\n", {"shadow", true, true}, {}, {}},
      {"es_coalescer:\n  exec_key: \"\"\n", {"", true, true}, {}, {}},
      {"es_coalescer:\n  exec_key: [a]\n", {"", true, false}, {}, {}},
      {"es_coalescer: shadow\n", {}, {{"es_coalescer", kNotABlock, true}}, {}},
      {"es_coalescer:\n  exec_key: shadow\n  mode: x\n", {"shadow", true, true},
       {{"es_coalescer.mode", kUnknown, false}}, {}},
      {"es_coalescer:\n  exec_key:\n  mode: x\n", {}, {{"es_coalescer.mode", kUnknown, false}}, pref},
      {"es_coalescer:\n  Exec_Key: x\n  exec_key_long_name: y\n", {},
       {{"es_coalescer.<8 bytes, not shown>", kUnknown, false},
        {"es_coalescer.<18 bytes, not shown>", kUnknown, false}},
       pref},
      {"es_coalescer:\n  [a]: x\n", {}, {{"es_coalescer", "a key under es_coalescer is not a word", true}}, {}},
      {"es_coalescer.exec_key: enforce\n", {}, {{"es_coalescer.exec_key", kFlat, false}}, pref},
      {"k: &k exec_key\nes_coalescer:\n  exec_key: a\n  *k : b\n", {},
       {{"es_coalescer.exec_key", kTwice, true}}, {}},
  };
  testutil::TempEnv env;
  Sources s;
  s.prefs["es_coalescer_exec_key"] = "enforce";
  for (const Case& c : cases) {
    auto cfg = LoadText(env, c.yaml, s);
    ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().Text();
    const ESCoalescerConfig& es = cfg->es_coalescer;
    EXPECT_EQ(es.exec_key, c.exec_key) << c.yaml;
    EXPECT_EQ(es.problems, c.problems) << c.yaml;
    EXPECT_EQ(es.exec_key_managed_pref, c.managed) << c.yaml;
  }
}

TEST(ESCoalescerConfig, ExecKeyTwiceIsMalformed) {
  // The reader refuses the same key twice in one mapping, so the block's own
  // rule is met through an alias (above) or directly here.
  yaml::Node key{.kind = yaml::Kind::kScalar, .tag = "!!str", .value = "exec_key"};
  yaml::Node value{.kind = yaml::Kind::kScalar, .tag = "!!str", .value = "shadow"};
  yaml::Node block{.kind = yaml::Kind::kMapping, .tag = "!!map"};
  block.children = {&key, &value, &key, &value, &key, &value};
  const ESCoalescerConfig es = DecodeESCoalescer(&block);
  EXPECT_TRUE(es.exec_key.IsZero());
  ASSERT_EQ(es.problems.size(), 2u);
  EXPECT_TRUE(es.Malformed());
}

TEST(ConfigScalar, RawValue) {
  yaml::Node null{.kind = yaml::Kind::kScalar, .tag = "!!null", .value = "~"};
  yaml::Node text{.kind = yaml::Kind::kScalar, .tag = "!!int", .value = "5"};
  yaml::Node alias{.kind = yaml::Kind::kAlias, .value = "a", .target = &text};
  EXPECT_EQ(DecodeConfigScalar(nullptr), ConfigScalar{});
  EXPECT_EQ(DecodeConfigScalar(&null), ConfigScalar{});
  EXPECT_EQ(DecodeConfigScalar(&text), (ConfigScalar{"5", true, true}));
  EXPECT_EQ(DecodeConfigScalar(&alias), (ConfigScalar{"5", true, true}));

  // An alias chain longer than 8 steps is neither a scalar nor null.
  std::vector<yaml::Node> chain(10);
  chain[0] = text;
  for (size_t i = 1; i < chain.size(); ++i) {
    chain[i] = yaml::Node{.kind = yaml::Kind::kAlias, .value = "a", .target = &chain[i - 1]};
  }
  EXPECT_EQ(DecodeConfigScalar(&chain[8]), (ConfigScalar{"5", true, true}));
  EXPECT_EQ(DecodeConfigScalar(&chain[9]), (ConfigScalar{"", true, false}));
  EXPECT_EQ(ConfigScalarYAML({"shadow", true, true}), "shadow");
  EXPECT_TRUE(ConfigScalar{}.IsZero());
}

}  // namespace
}  // namespace tovra::cloud
