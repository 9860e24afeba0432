#include "internal/cloud/file_telemetry_config.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/config_test_helper.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using testing::LoadText;
namespace ft = filetelemetry;

const std::string kModeAccepts = "must be exactly \"off\", \"shadow\" or \"enforce\"";
const std::string kNumberAccepts =
    "must be a whole number in plain decimal digits (no leading +, zero, _ or 0x; no fraction or "
    "exponent)";
const std::string kBlockResolved = "every knob at its default, modes shadow";

FileTelemetryConfig BlockOf(const std::string& yaml) {
  testutil::TempEnv env;
  auto cfg = LoadText(env, yaml);
  EXPECT_TRUE(cfg) << yaml << ": " << cfg.error().Text();
  return cfg ? cfg->file_telemetry : FileTelemetryConfig{};
}

TEST(FileTelemetryBlock, DecodingRefusesKnobsWithoutFailing) {
  struct Case {
    std::string yaml;
    std::vector<ConfigError> refusals;
    std::function<void(const FileTelemetryConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"file_telemetry:\n", {}, [](const FileTelemetryConfig& b) { EXPECT_EQ(b, FileTelemetryConfig{}); }},
      {"file_telemetry: [a]\n",
       {{"file", "file_telemetry", "<a list, not shown>", kBlockResolved,
         "file_telemetry must be a block of knobs (a mapping)"}},
       [](const FileTelemetryConfig& b) {
         EXPECT_EQ(b.noise_filter, "shadow");
         EXPECT_EQ(b.kernel_mute, "shadow");
         EXPECT_EQ(b.ExecConfirmEnabled(), std::make_pair(false, true));
       }},
      {"file_telemetry: on\n",
       {{"file", "file_telemetry", "on", kBlockResolved,
         "file_telemetry must be a block of knobs (a mapping)"}},
       nullptr},
      {"base: &b {sample_paths: 3}\nfile_telemetry:\n  noise_filter: enforce\n  <<: *b\n",
       {{"file", "file_telemetry", "<a mapping, not shown>", kBlockResolved,
         "file_telemetry uses a YAML merge key (<<), which this block does not read; write each knob "
         "in the block itself"}},
       [](const FileTelemetryConfig& b) {
         EXPECT_EQ(b.noise_filter, "shadow");
         EXPECT_FALSE(b.sample_paths);
       }},
      {"file_telemetry:\n  noise_filter: true\n  aggregation: 1\n  kernel_mute: Shadow\n",
       {{"file", "file_telemetry.noise_filter", "true", "shadow", kModeAccepts},
        {"file", "file_telemetry.aggregation", "1", "shadow", kModeAccepts},
        {"file", "file_telemetry.kernel_mute", "Shadow", "shadow", kModeAccepts}},
       [](const FileTelemetryConfig& b) {
         EXPECT_EQ(b.noise_filter, "shadow");
         EXPECT_EQ(b.aggregation, "shadow");
       }},
      {"file_telemetry:\n  noise_filter: \"\"\n  kernel_mute: \"\"\n  aggregation: \"off\"\n",
       {},
       [](const FileTelemetryConfig& b) {
         EXPECT_EQ(b.noise_filter, "shadow");
         EXPECT_EQ(b.kernel_mute, "");
         EXPECT_EQ(b.aggregation, "off");
       }},
      {"file_telemetry:\n  aggregation_max_prefixes: \"256\"\n  sample_paths: +5\n"
       "  aggregation_prefix_depth: 03\n  aggregation_window_seconds: 1e2\n",
       {{"file", "file_telemetry.aggregation_max_prefixes", "256", "256", kNumberAccepts},
        {"file", "file_telemetry.sample_paths", "<2 bytes, not shown>", "5", kNumberAccepts},
        {"file", "file_telemetry.aggregation_prefix_depth", "03", "3", kNumberAccepts},
        {"file", "file_telemetry.aggregation_window_seconds", "<3 bytes, not shown>", "60",
         kNumberAccepts}},
       [](const FileTelemetryConfig& b) {
         EXPECT_FALSE(b.aggregation_max_prefixes);
         EXPECT_FALSE(b.sample_paths);
       }},
      {"file_telemetry:\n  sample_paths: 0x10\n  aggregation_max_prefixes: 1_000\n",
       {{"file", "file_telemetry.sample_paths", "<4 bytes, not shown>", "5", kNumberAccepts},
        {"file", "file_telemetry.aggregation_max_prefixes", "<5 bytes, not shown>", "256", kNumberAccepts}},
       nullptr},
      {"file_telemetry:\n  sample_paths: -1\n  aggregation_prefix_depth: 0\n  aggregation_window_seconds:\n",
       {},
       [](const FileTelemetryConfig& b) {
         EXPECT_EQ(b.sample_paths, -1);
         EXPECT_EQ(b.aggregation_prefix_depth, 0);
         EXPECT_FALSE(b.aggregation_window_seconds);
       }},
      {"file_telemetry:\n  exec_confirm: yes\n",
       {{"file", "file_telemetry.exec_confirm", "yes", "off", "must be \"on\" or \"off\""}},
       [](const FileTelemetryConfig& b) { EXPECT_EQ(b.ExecConfirmEnabled(), std::make_pair(false, true)); }},
      {"file_telemetry:\n  exec_confirm: true\n", {},
       [](const FileTelemetryConfig& b) { EXPECT_EQ(b.ExecConfirmEnabled(), std::make_pair(true, false)); }},
      {"file_telemetry:\n  exec_confirm: \"\"\n", {},
       [](const FileTelemetryConfig& b) { EXPECT_EQ(b.ExecConfirmEnabled(), std::make_pair(false, false)); }},
      {"file_telemetry:\n  colour: x\n  Sk-Live-Token-Value: y\n  ? [a, b]\n  : z\n",
       {{"file", "file_telemetry.colour", "x", "ignored", "unknown file_telemetry key, ignored"},
        {"file", "file_telemetry.<19 bytes, not shown>", "y", "ignored",
         "unknown file_telemetry key, ignored"},
        {"file", "file_telemetry.<6 bytes, not shown>", "z", "ignored",
         "unknown file_telemetry key, ignored"}},
       nullptr},
      {"a: &x shadow\nfile_telemetry:\n  noise_filter: *x\n", {},
       [](const FileTelemetryConfig& b) { EXPECT_EQ(b.noise_filter, "shadow"); }},
  };
  for (const Case& c : cases) {
    const FileTelemetryConfig b = BlockOf(c.yaml);
    EXPECT_EQ(b.refused.Final(), c.refusals) << c.yaml;
    if (c.check) c.check(b);
  }
}

TEST(FileTelemetryBlock, RepeatedKnobEndsAtItsFallback) {
  // The reader refuses a key written twice in one mapping; the block's own
  // count still sees repeats that the reader lets through, such as an
  // aliased key next to the plain one.
  testutil::TempEnv env;
  auto dup = LoadText(env, "file_telemetry:\n  noise_filter: enforce\n  noise_filter: \"off\"\n");
  EXPECT_FALSE(dup);

  const FileTelemetryConfig b = BlockOf(
      "k: &k noise_filter\nfile_telemetry:\n  noise_filter: enforce\n  *k : \"off\"\n  colour: 1\n");
  EXPECT_EQ(b.noise_filter, "shadow");
  EXPECT_EQ(b.refused.Final(),
            (std::vector<ConfigError>{
                {"file", "file_telemetry.noise_filter", "enforce", "shadow",
                 "the key is written 2 times in the block"},
                {"file", "file_telemetry.colour", "1", "ignored", "unknown file_telemetry key, ignored"}}));
}

TEST(FileTelemetryBlock, ResolveGivesDefaultsAndBounds) {
  const ft::Config defaults = ft::DefaultConfig();
  EXPECT_EQ(BlockOf("").Resolve(), defaults);
  EXPECT_EQ(BlockOf("file_telemetry:\n").Resolve(), defaults);

  struct Case {
    std::string knob;
    std::string value;
    std::string error;  // empty: accepted
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"aggregation_prefix_depth", "0", "aggregation_prefix_depth must be 1..16", "3"},
      {"aggregation_prefix_depth", "16", "", ""},
      {"aggregation_prefix_depth", "17", "aggregation_prefix_depth must be 1..16", "3"},
      {"aggregation_window_seconds", "300", "", ""},
      {"aggregation_window_seconds", "301", "aggregation_window_seconds must be 1..300", "60"},
      {"aggregation_window_seconds", "0", "aggregation_window_seconds must be 1..300", "60"},
      {"aggregation_window_seconds", "9223372036854775807", "aggregation_window_seconds must be 1..300", "60"},
      {"aggregation_window_seconds", "-9223372036854775808", "aggregation_window_seconds must be 1..300", "60"},
      {"aggregation_max_prefixes", "65536", "", ""},
      {"aggregation_max_prefixes", "65537", "aggregation_max_prefixes must be 1..65536", "256"},
      {"sample_paths", "0", "", ""},
      {"sample_paths", "64", "", ""},
      {"sample_paths", "-1", "sample_paths must be 0..64", "5"},
      {"sample_paths", "65", "sample_paths must be 0..64", "5"},
  };
  for (const Case& c : cases) {
    const ft::Config got = BlockOf("file_telemetry:\n  " + c.knob + ": " + c.value + "\n").Resolve();
    if (c.error.empty()) {
      EXPECT_TRUE(got.config_errors.empty()) << c.knob << "=" << c.value;
      EXPECT_TRUE(ft::Validate(got)) << c.knob << "=" << c.value;
      continue;
    }
    ASSERT_EQ(got.config_errors.size(), 1u) << c.knob << "=" << c.value;
    const ConfigError& e = got.config_errors[0];
    EXPECT_EQ(e.key, "file_telemetry." + c.knob);
    EXPECT_EQ(e.resolved, c.resolved);
    EXPECT_EQ(e.error, c.error);
    ft::Config want = defaults;
    want.config_errors = got.config_errors;
    EXPECT_EQ(got, want) << c.knob << "=" << c.value;
  }

  const ft::Config set = BlockOf(
      "file_telemetry:\n  noise_filter: enforce\n  aggregation: \"off\"\n  kernel_mute: enforce\n"
      "  aggregation_prefix_depth: 4\n  aggregation_window_seconds: 30\n"
      "  aggregation_max_prefixes: 100\n  sample_paths: 2\n").Resolve();
  EXPECT_EQ(set.noise_filter, "enforce");
  EXPECT_EQ(set.aggregation, "off");
  EXPECT_EQ(set.kernel_mute, "enforce");
  EXPECT_EQ(set.prefix_depth, 4);
  EXPECT_EQ(set.window, std::chrono::seconds(30));
  EXPECT_EQ(set.max_prefixes, 100);
  EXPECT_EQ(set.sample_paths, 2);
  EXPECT_EQ(set.max_live_keys, 16384);
  EXPECT_EQ(set.max_distinct_paths, 1024);
}

TEST(FileTelemetryBlock, TwentyRefusalsKeepSixteenAndCountTheRest) {
  std::string yaml = "file_telemetry:\n";
  for (int i = 0; i < 20; ++i) yaml += "  unknown_" + std::string(1, static_cast<char>('a' + i)) + ": 1\n";
  const ft::Config got = BlockOf(yaml).Resolve();
  ASSERT_EQ(got.config_errors.size(), 17u);
  EXPECT_EQ(got.config_errors[16],
            (ConfigError{"file", "file_telemetry", "", "", "4 more refusals not shown"}));
}

TEST(ConfigRefusals, FinalAddsTheCountOnlyWhenSomeWereNotKept) {
  ConfigRefusals r;
  for (int i = 0; i < 16; ++i) r.Add({.key = std::to_string(i)});
  EXPECT_EQ(r.Final().size(), 16u);
  EXPECT_EQ(r.more(), 0u);
  r.Add({.key = "x"});
  EXPECT_EQ(r.entries().size(), 16u);
  EXPECT_EQ(r.more(), 1u);
  EXPECT_EQ(r.Final().back().error, "1 more refusals not shown");
}

}  // namespace
}  // namespace tovra::cloud
