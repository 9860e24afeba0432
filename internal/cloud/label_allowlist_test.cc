#include "internal/cloud/label_allowlist.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace tovra::cloud {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(LabelAllowList, TableSizesAndTheirAgreement) {
  const auto& allowed = AllowedLabelKeys();
  EXPECT_EQ(allowed.size(), 160u);
  EXPECT_EQ(std::set<std::string_view>(allowed.begin(), allowed.end()).size(), 160u);
  const auto bounded = BoundedLabelKeys();
  EXPECT_EQ(bounded.size(), 91u);
  for (std::string_view k : bounded) EXPECT_TRUE(IsAllowedLabelKey(k)) << k;
  // The keys without a bound pass with any value.
  std::size_t unbounded = 0;
  for (std::string_view k : allowed) {
    if (!std::binary_search(bounded.begin(), bounded.end(), k)) {
      ++unbounded;
      EXPECT_TRUE(KeepsLabel(k, "any value / with \x01 bytes \xff")) << k;
    }
  }
  EXPECT_EQ(unbounded, 69u);
  EXPECT_EQ(DeclaredPlatformNames().size(), 50u);
}

TEST(LabelAllowList, AdvertisedKeysAreTheHandshakeListSorted) {
  const auto& keys = AdvertisedLabelKeys();
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "actual_action");
  EXPECT_EQ(keys.back(), "team_id");
  EXPECT_EQ(AdvertisedLabelKeys({"severity", "team_id", "not_a_label"}),
            (std::vector<std::string>{"severity", "team_id"}));
}

TEST(KeepsLabel, ValueBounds) {
  struct Case {
    std::string key;
    std::string value;
    bool keep;
  };
  const std::string hex64(64, 'a');
  const std::string hex40(40, '0');
  const std::vector<Case> cases{
      // not in the allow-list
      {"password", "x", false},
      {"Severity", "high", false},
      // oneOf is exact and case-sensitive
      {"severity", "high", true},
      {"severity", "High", false},
      {"severity", "", false},
      {"declared_platform", "cursor", true},
      {"declared_platform", "open-interpreter", true},
      {"declared_platform", "Cursor", false},
      // integerWithin: range and canonical form
      {"score", "100", true},
      {"score", "0", true},
      {"score", "101", false},
      {"score", "007", false},
      {"score", "+5", false},
      {"score", "-1", false},
      {"score", " 5", false},
      {"count", "0", true},
      {"count", "-0", false},
      {"count", "999999999999999999", true},
      {"count", "1000000000000000000", false},
      {"cap.seq", "9223372036854775807", true},
      {"cap.seq", "9223372036854775808", false},
      {"cap.seq", "0", false},
      {"coalesce_overflow_keys", "256", true},
      {"coalesce_overflow_keys", "257", false},
      // a canonical integer: signed, then unsigned 64-bit
      {"pack_serial", "18446744073709551615", true},
      {"pack_serial", "18446744073709551616", false},
      {"pack_serial", "-9223372036854775808", true},
      {"pack_serial", "-9223372036854775809", false},
      {"ppid", "01", false},
      {"window_start_ms", "1700000000000", true},
      // utf8Within
      {"harness_agent_id", std::string(128, 'a'), true},
      {"harness_agent_id", std::string(129, 'a'), false},
      {"harness_agent_id", "", true},
      {"harness_agent_id", "\xff", false},
      // lowerHexN and the hash forms
      {"cap.seq_epoch", "0123456789abcdef", true},
      {"cap.seq_epoch", "0123456789ABCDEF", false},
      {"cap.seq_epoch", "0123456789abcde", false},
      {"path_hash", hex64, true},
      {"path_hash", hex64 + "a", false},
      {"cdhash", hex40, true},
      {"cdhash", hex64, false},
      // canonicalUUID
      {"child_session_id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {"child_session_id", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", false},
      {"child_session_id", "0190a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b-", false},
      // appleTeamID
      {"team_id", "ABCDE12345", true},
      {"team_id", "abcde12345", false},
      {"team_id", "ABCDE1234", false},
      // trimmedHarnessID
      {"otel.session.id", "", true},
      {"otel.session.id", "abc", true},
      {"otel.session.id", " abc", false},
      {"otel.session.id", "abc\t", false},
      {"otel.session.id", "abc\xc2\xa0", false},
      {"otel.session.id", "\xe3\x80\x80" "abc", false},
      {"otel.session.id", "a b", true},
      {"otel.session.id", std::string(129, 'a'), false},
      // withinHookFieldBytes
      {"harness_session_id", std::string(1024, 'x'), true},
      {"harness_session_id", std::string(1025, 'x'), false},
      // capIdentifier
      {"cap.spawn", "toolu_01:a.b-c", true},
      {"cap.spawn", "", false},
      {"cap.spawn", "a b", false},
      {"cap.spawn", std::string(129, 'a'), false},
      // capParserID
      {"cap.parser", "sw1-sh5.2.1", true},
      {"cap.parser", "sw9999-sh123.456.789", true},
      {"cap.parser", "sw0-sh5.2.1", false},
      {"cap.parser", "sw10000-sh5.2.1", false},
      {"cap.parser", "sw1-sh5.2", false},
      {"cap.parser", "sw1-sh5.2.1000", false},
      {"cap.parser", "sw1-sh5.2.1\n", false},
      // capEffectList
      {"cap.eff", "read,write", true},
      {"cap.eff", "write,read", false},
      {"cap.eff", "network,exec", true},
      {"cap.eff", "exec,network", false},
      {"cap.eff", "", false},
      {"cap.eff", "read,read", false},
      {"cap.eff", "read,", false},
      {"cap.eff", "read,,write", false},
      {"cap.eff", "read,write,delete,network,exec,vcs_write,unknown", true},
      {"cap.eff", "Read", false},
      // dropName
      {"layer", "forwarder_spill", true},
      {"layer", "Forwarder", false},
      {"layer", "1layer", false},
      {"layer", "a__b", false},
      {"layer", "ab_", false},
      {"layer", std::string(64, 'a'), true},
      {"layer", std::string(65, 'a'), false},
      // spawnedBy and agentRef over the spawner basename
      {"spawned_by", "sdk", true},
      {"spawned_by", "hook:claude", true},
      {"spawned_by", "process:node", true},
      {"spawned_by", "process:", false},
      {"spawned_by", "process:a b", false},
      {"spawned_by", "process:a/b", false},
      {"spawned_by", "process:\xef\xbf\xbd", false},
      {"spawned_by", "hook:" + std::string(65, 'a'), false},
      {"agent_ref", "shadow:", false},
      {"agent_ref", "shadow:node.exe", true},
      {"agent_ref", "cursor", true},
      {"agent_ref", "vim", false},
      // execImageBasename
      {"caller_process_name", "node", true},
      {"caller_process_name", "", false},
      {"caller_process_name", "bin/node", false},
      {"caller_process_name", "my tool", true},
      {"caller_process_name", "a\tb", false},
      {"caller_process_name", std::string(255, 'a'), true},
      {"caller_process_name", std::string(256, 'a'), false},
      // codeSigningID
      {"caller_signing_id", "com.apple.node", true},
      {"caller_signing_id", "com/apple", false},
      {"caller_signing_id", "a\xe2\x80\x8b" "b", false},
      // declaredToolUseIDs
      {"declared_tool_use_ids", "[]", true},
      {"declared_tool_use_ids", R"(["a","b","c","d"])", true},
      {"declared_tool_use_ids", R"(["a","b","c","d","e"])", false},
      {"declared_tool_use_ids", R"(["a", "b","c","d"])", false},
      {"declared_tool_use_ids", R"(["a<b"])", false},
      {"declared_tool_use_ids", R"(["a\u003cb"])", true},
      {"declared_tool_use_ids", R"([""])", false},
      {"declared_tool_use_ids", R"([1])", false},
      {"declared_tool_use_ids", R"({"a":1})", false},
      // pidTriples
      {"pid_samples", "[]", true},
      {"pid_samples", "[[1,2,3]]", true},
      {"pid_samples", "[[1,2,3],[0,0,18446744073709551615]]", true},
      {"pid_samples", "[[1, 2,3]]", false},
      {"pid_samples", "[[01,2,3]]", false},
      {"pid_samples", "[[1,2,3]],", false},
      {"pid_samples", "[[1,2]]", false},
      {"pid_samples", "[[1,2,18446744073709551616]]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepsLabel(c.key, c.value), c.keep) << c.key << "=" << c.value;
  }

  std::string sixteen = "[";
  for (int i = 0; i < 17; ++i) {
    if (i == 16) {
      EXPECT_TRUE(KeepsLabel("pid_samples", sixteen + "]"));
      EXPECT_TRUE(KeepsLabel("fork_edges", sixteen + "]"));
    }
    if (i > 0) sixteen += ",";
    sixteen += "[1,2,3]";
  }
  EXPECT_FALSE(KeepsLabel("pid_samples", sixteen + "]"));
}

TEST(JudgeLabel, RowChecks) {
  const Labels keyed{{"event_id_scheme", "keyed_v1"}};
  const Labels unkeyed{};
  const Labels wrong_scheme{{"event_id_scheme", "keyed_v2"}};
  struct Case {
    std::string action_type;
    Labels row;
    std::string key;
    std::string value;
    LabelJudgement want;
  };
  const std::vector<Case> cases{
      {"EVENT_DROPPED", keyed, "layer", "forwarder_spill", LabelJudgement::kKept},
      {"EVENT_DROPPED", unkeyed, "layer", "forwarder_spill", LabelJudgement::kNeedsKeyedRow},
      {"EVENT_DROPPED", wrong_scheme, "count", "3", LabelJudgement::kNeedsKeyedRow},
      {"PROCESS_EXEC", keyed, "layer", "forwarder_spill", LabelJudgement::kRefused},
      {"EVENT_DROPPED", keyed, "layer", "Forwarder", LabelJudgement::kRefused},
      {"EVENT_DROPPED", unkeyed, "layer", "a__b", LabelJudgement::kRefused},
      {"EVENT_DROPPED", keyed, "class", "loss", LabelJudgement::kKept},
      {"EVENT_DROPPED", keyed, "class", "lost", LabelJudgement::kRefused},
      {"EVENT_DROPPED", unkeyed, "event_id_scheme", "keyed_v1", LabelJudgement::kKept},
      {"event_dropped", keyed, "layer", "forwarder_spill", LabelJudgement::kRefused},
      {"HTTP_REQUEST", unkeyed, "process_name", "/usr/bin/node", LabelJudgement::kKept},
      {"PROCESS_EXEC", unkeyed, "process_name", "/usr/bin/node", LabelJudgement::kRefused},
      {"PROCESS_ACTIVITY_SUMMARY", unkeyed, "process_name", "node", LabelJudgement::kKept},
      {"HTTP_REQUEST", unkeyed, "binary_hash", "xyz", LabelJudgement::kKept},
      {"PROCESS_EXEC", unkeyed, "binary_hash", "xyz", LabelJudgement::kRefused},
      {"PROCESS_EXEC", unkeyed, "binary_hash", std::string(64, 'f'), LabelJudgement::kKept},
      {"PROCESS_EXEC", unkeyed, "cdhash", std::string(40, 'f'), LabelJudgement::kKept},
      {"FILE_READ", unkeyed, "cdhash", std::string(40, 'f'), LabelJudgement::kRefused},
      {"PROCESS_FORK", unkeyed, "kept_raw_reason", "pinned", LabelJudgement::kKept},
      {"PROCESS_FORK", unkeyed, "argv_unavailable", "pinned", LabelJudgement::kRefused},
      {"FILE_ACTIVITY_SUMMARY", unkeyed, "pid_samples", "[]", LabelJudgement::kKept},
      {"FILE_ACTIVITY_SUMMARY", unkeyed, "fork_edges", "[]", LabelJudgement::kRefused},
      {"FILE_ACTIVITY_SUMMARY", unkeyed, "summary_key", "executable", LabelJudgement::kKept},
      {"PROCESS_ACTIVITY_SUMMARY", unkeyed, "summary_key", "executable", LabelJudgement::kRefused},
      {"PROCESS_EXEC", unkeyed, "coalesce_overflow_keys_min", "256", LabelJudgement::kKept},
      {"", unkeyed, "severity", "high", LabelJudgement::kKept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeLabel(c.action_type, c.row, c.key, c.value), c.want)
        << c.action_type << " " << c.key << "=" << c.value;
    EXPECT_EQ(KeepsLabelOn(c.action_type, c.row, c.key, c.value), c.want == LabelJudgement::kKept);
  }
  // A key outside the allow-list is refused on every row, whatever its value.
  for (std::string_view at : {"EVENT_DROPPED", "PROCESS_EXEC", "HTTP_REQUEST", ""}) {
    EXPECT_EQ(JudgeLabel(at, keyed, "api_key", "x"), LabelJudgement::kRefused);
  }
}

}  // namespace
}  // namespace tovra::cloud
