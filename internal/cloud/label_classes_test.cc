#include "internal/cloud/label_classes.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/drops/registry.h"

namespace tovra::cloud {
namespace {

std::int64_t Refused(std::string_view key) {
  auto counts = ForwarderLabelTables().ContentRefusedCounts();
  auto it = counts.find(std::string(key));
  return it == counts.end() ? -1 : it->second;
}

TEST(LabelClassTable, HoldsItsKeysOnceWithTheirClasses) {
  std::set<std::string_view> keys;
  std::map<LabelClass, int> per_class;
  for (const auto& e : LabelClassTable()) {
    keys.insert(e.key);
    ++per_class[e.cls];
  }
  EXPECT_EQ(keys.size(), kLabelClassCount);
  EXPECT_EQ(per_class[LabelClass::kBasename], 2);
  EXPECT_EQ(per_class[LabelClass::kVocabulary], 66);
  EXPECT_EQ(per_class[LabelClass::kInteger], 35);
  EXPECT_EQ(per_class[LabelClass::kIdentifier], 22);
  EXPECT_EQ(per_class[LabelClass::kEndpoint], 3);
  EXPECT_EQ(per_class[LabelClass::kChosenName], 7);
  for (std::string_view k : kContentRuleKeys) EXPECT_NE(LabelClassOf(k), LabelClass::kNone) << k;
  EXPECT_EQ(LabelClassOf("event_id_scheme"), LabelClass::kNone);
  EXPECT_EQ(ForwarderLabelTables().BaseNameKeys(), (std::vector<std::string>{"child_process", "process_name"}));
}

TEST(RedactEventContent, EmptyContentAndMarkersStay) {
  TovraEvent plain;
  plain.event_id = "e";
  EXPECT_EQ(RedactEventContent(plain), plain);

  TovraEvent e;
  e.action_type = "TOOL_CALL";
  e.arguments = R"({"command":"cat secrets"})";
  e.result = R"("ok")";
  e.labels = {{"host", "api.example.test"}, {"remote_ip", "10.0.0.1"}, {"user", "dev"},
              {"caller_process_name", "bash"}, {"exec_identity", "x"}, {"empty_unclassified", ""}};
  const std::int64_t before = Refused("count");
  const TovraEvent once = RedactEventContent(e);
  EXPECT_EQ(once.arguments, kRedactionMarkerJSON);
  EXPECT_EQ(once.result, kRedactionMarkerJSON);
  EXPECT_EQ(once.labels.at("host"), "api.example.test");
  EXPECT_EQ(once.labels.at("remote_ip"), "10.0.0.1");
  EXPECT_EQ(once.labels.at("user"), "dev");
  EXPECT_EQ(once.labels.at("caller_process_name"), kRedactionMarker);
  EXPECT_EQ(once.labels.at("exec_identity"), kRedactionMarker);
  EXPECT_EQ(once.labels.at("empty_unclassified"), "");
  EXPECT_EQ(e.arguments, R"({"command":"cat secrets"})");  // the input is untouched
  EXPECT_EQ(RedactEventContent(once), once);
  EXPECT_EQ(Refused("count"), before);
}

TEST(RedactEventContent, NegotiatedKeysFollowTheContentRuleAndAreCounted) {
  struct Case {
    std::string name;
    std::string action_type;
    std::map<std::string, std::string> labels;
    std::string key;
    bool kept;
    int counted;
  };
  const std::vector<Case> cases = {
      {"count on a row that is not a drop row", "TOOL_CALL", {{"count", "3"}}, "count", false, 1},
      {"event_id_scheme is never sent, uncounted", "TOOL_CALL", {{"event_id_scheme", "keyed_v1"}}, "event_id_scheme",
       false, 0},
      {"undeclared run-time reason on a drop row", "EVENT_DROPPED",
       {{"layer", "overflow_spool"}, {"reason", "not declared here"}}, "reason", false, 1},
      // Declared, but the content rule keeps drop-ledger keys only on keyed
      // rows, and this daemon sends no event_id_scheme.
      {"declared layer on a drop row without a keyed id", "EVENT_DROPPED",
       {{"layer", "overflow_spool"}, {"reason", "corrupt_line"}, {"event_id_scheme", "keyed_v1"}}, "layer", false, 1},
      {"severity outside its bound", "TOOL_CALL", {{"severity", std::string(300, 'x')}}, "severity", false, 1},
  };
  DropReasons();
  for (const Case& c : cases) {
    TovraEvent e;
    e.action_type = c.action_type;
    e.labels = c.labels;
    const std::int64_t before = Refused(c.key);
    const TovraEvent out = RedactEventContent(e);
    EXPECT_EQ(out.labels.at(c.key) != kRedactionMarker, c.kept) << c.name;
    EXPECT_EQ(std::max<std::int64_t>(Refused(c.key), 0) - std::max<std::int64_t>(before, 0), c.counted) << c.name;
  }
}

}  // namespace
}  // namespace tovra::cloud
