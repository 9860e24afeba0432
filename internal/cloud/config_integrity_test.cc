#include "internal/cloud/config_integrity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/config_test_helper.h"
#include "internal/cloud/daemon_config.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using testing::LoadText;

std::string Swallowed(int line, const std::string& key, const std::string& dotted) {
  return "line " + std::to_string(line) + ": " + key +
         " is written as a key but does not decode as one: a quote or bracket left open before it "
         "took it into a value, so config.yaml is not loaded until it is fixed (the daemon reads it "
         "as " + dotted + ")";
}

std::string SecondDoc(int line, const std::string& key) {
  return "line " + std::to_string(line) + ": a second YAML document writes " + key +
         ", which the daemon reads only from the first document, so config.yaml is not loaded "
         "until it is fixed";
}

// Files whose listed keys the reader never saw stop the load.
TEST(ConfigIntegrity, StoppingChecks) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      // The reader refuses a quoted value continued at the margin outright.
      {"log_level: \"debug\ntoken: abc\"\n", "yaml: line 1: "},
      {"azure_openai_resources: [a,\napi_url: b]\n", "yaml: line "},
      // Where it takes the continuation, the key check stops the load.
      {"{log_level: \"debug,\ntoken: abc\"}\n", Swallowed(2, "token", "token")},
      {"{log_level: 'x,\n\"local_mode\": true'}\n", Swallowed(2, "local_mode", "local_mode")},
      {"file_telemetry:\n  aggregation: \"shadow\n   noise_filter: off\"\n",
       Swallowed(3, "noise_filter", "file_telemetry.noise_filter")},
      {"agentident:\n  x: \"1,\n    track_root: true\"\n",
       Swallowed(3, "track_root", "agentident.track_root")},
      // Keys of a flow mapping over two lines are keys.
      {"agentident: {x: 1,\n  track_root: true}\n", ""},
      // A listed key inside a block scalar is text, not a key.
      {"log_level: |\n  token: abc\n  local_mode: true\napi_url: x\n", ""},
      {"log_level: >-\n  token: abc\n", ""},
      // Keys of other blocks, comments and anchors read as they are.
      {"# token: x\n&a token: abc\n!!str api_url: y\n", ""},
      {"\xef\xbb\xbftoken: abc\nfile_telemetry:\n  noise_filter: \"off\"\n", ""},
      {"approval:\n  token: abc\n", ""},
      {"token: abc\r\nlocal_mode: true\r\n", ""},
      // A key after a line separator that the reader took as part of a comment.
      {"api_url: x\n# note\xc2\x85token: abc\n", Swallowed(2, "token", "token")},
      {"log_level: \"a\xe2\x80\xa8" "b\"\ntoken: abc\n", ""},
      // Later documents.
      {"token: abc\n---\nlocal_mode: true\n", SecondDoc(3, "local_mode")},
      {"token: abc\n---\nexecwarden:\n  auth: on\n", SecondDoc(4, "execwarden.auth")},
      {"token: abc\n---\nbase: &b {api_url: x}\n<<: *b\n", SecondDoc(3, "api_url")},
      // Only the keys the record would read count: a listed name deeper
      // in a later document is ignored with that document.
      {"token: abc\n---\nbase: {api_url: x}\n", ""},
      {"token: abc\n---\nagentident: &a {track_root: true}\nexecwarden:\n  <<: *a\n", SecondDoc(3, "agentident.track_root")},
      {"token: abc\n---\n<<: {ingest_url: x}\n", SecondDoc(3, "ingest_url")},
      {"token: abc\n---\n[unclosed\n",
       "config.yaml holds a later YAML document that does not parse ("},
  };
  testutil::TempEnv env;
  for (const Case& c : cases) {
    auto cfg = LoadText(env, c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.yaml << ": " << cfg.error().Text();
    } else {
      ASSERT_FALSE(cfg) << c.yaml;
      EXPECT_TRUE(cfg.error().Text().starts_with(c.error)) << c.yaml << "\n got: " << cfg.error().Text();
    }
  }
}

TEST(ConfigIntegrity, LaterDocumentThatDoesNotParseSaysSo) {
  testutil::TempEnv env;
  auto cfg = LoadText(env, "token: abc\n---\nkey: [open\n");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().ends_with(
      "); it is read as one document, so it is not loaded until it is fixed"))
      << cfg.error().Text();
}

// Refusals for what is written in the wrong place; the daemon still starts.
TEST(ConfigIntegrity, MisplacedKeysAreRefusals) {
  struct Case {
    std::string yaml;
    std::vector<ConfigError> want;
  };
  const std::vector<Case> cases = {
      {"colour: blue\n", {}},
      {"token: abc\n---\ncolour: blue\n",
       {{"file", "config.yaml", "", "ignored",
         "a second YAML document begins at line 3; config.yaml is read as one document, so it is "
         "ignored"}}},
      {"token: abc\n---\n", {}},
      {"token: abc\n---\n~\n", {}},
      {"noise_filter: \"off\"\n",
       {{"file", "noise_filter", "off", "ignored",
         "noise_filter is a key of file_telemetry, not a top-level key; here it is ignored"}}},
      {"mode: shadow\n",
       {{"file", "mode", "shadow", "ignored",
         "mode is a key of input_recorder and script_read, not a top-level key; here it is ignored"}}},
      {"approval:\n  token: sk-live-9f8e7d6c5b4a3210\n",
       {{"file", "approval.token", "<24 bytes, not shown>", "ignored",
         "unknown approval key, ignored; token is a top-level key; here it is ignored"}}},
      {"agentident:\n  auth: \"on\"\n",
       {{"file", "agentident.auth", "on", "ignored",
         "unknown agentident key, ignored; auth is a key of execwarden; here it is ignored"}}},
      {"approval:\n  Colour_Of_Sky: [x]\n",
       {{"file", "approval.<13 bytes, not shown>", "<a list, not shown>", "ignored",
         "unknown approval key, ignored"}}},
      {"proxy:\n  api_url: https://x\n",
       {{"file", "proxy.api_url", "<9 bytes, not shown>", "ignored",
         "api_url is a top-level key; under proxy it is ignored"}}},
      {"proxy:\n  - nested:\n      track_root: true\n",
       {{"file", "nested.track_root", "true", "ignored",
         "track_root is a key of agentident; under nested it is ignored"}}},
      {"Some-Secret-Word:\n  mode: x\n",
       {{"file", "<16 bytes, not shown>.mode", "x", "ignored",
         "mode is a key of input_recorder and script_read; under <16 bytes, not shown> it is ignored"}}},
      // Aliased nodes are reported once, where they are written.
      {"base: &b\n  x: 1\nother: *b\n", {}},
      {"script_read:\n  mode: raise\ninput_recorder:\n  mode: \"off\"\nmatcher_records: \"on\"\n", {}},
  };
  testutil::TempEnv env;
  for (const Case& c : cases) {
    auto cfg = LoadText(env, c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Refusals(), c.want) << c.yaml;
  }
}

TEST(ConfigIntegrity, RefusalListKeepsSixteenAndCountsTheRest) {
  std::string yaml;
  for (int i = 0; i < 20; ++i) yaml += "k" + std::string(1, static_cast<char>('a' + i)) + ":\n  token: x\n";
  testutil::TempEnv env;
  auto cfg = LoadText(env, yaml);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto refusals = cfg->Refusals();
  ASSERT_EQ(refusals.size(), 17u);
  EXPECT_EQ(refusals.back(), (ConfigError{"file", "file_telemetry", "", "", "4 more refusals not shown"}));
}

TEST(ConfigIntegrity, Utf16FileIsJudgedLineByLine) {
  const std::string utf8 = "{log_level: \"debug,\ntoken: abc\"}\n";
  for (bool little : {true, false}) {
    std::string utf16 = little ? "\xff\xfe" : "\xfe\xff";
    for (char c : utf8) {
      if (little) {
        utf16.push_back(c);
        utf16.push_back('\0');
      } else {
        utf16.push_back('\0');
        utf16.push_back(c);
      }
    }
    testutil::TempEnv env;
    auto cfg = LoadText(env, utf16);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), Swallowed(2, "token", "token"));
  }
}

TEST(RedactYAMLError, KeepsConfigurationNamesOnly) {
  const Error err("yaml: line 2: found \"token\" near \"sk-live-9f8e7d6c5b4a3210\" and 'x'");
  EXPECT_EQ(RedactYAMLError(err).Text(),
            "yaml: line 2: found \"token\" near \"<24 bytes, not shown>\" and 'x'");
}

}  // namespace
}  // namespace tovra::cloud
