#include "internal/cloud/startup_tables.h"

#include <gtest/gtest.h>

#include "internal/drops/registry.h"

namespace tovra::cloud {
namespace {

TEST(DropReasons, DeclaresTheForwarderAndBoundaryReasonsAsLoss) {
  const DropReasonTable& r = DropReasons();
  const std::vector<std::pair<const drops::Reason*, std::pair<std::string_view, std::string_view>>> want{
      {&r.spill_channel_full, {"forwarder_spill", "channel_full"}},
      {&r.spill_closed_at_shutdown, {"forwarder_spill", "closed_at_shutdown"}},
      {&r.ingest_rejected_422, {"ingest_rejected", "rejected_by_ingest_422"}},
      {&r.ingest_reason_elided, {"ingest_rejected", "reason_elided_by_ingest"}},
      {&r.offline_expired, {"offline_expired", "older_than_ingest_max_age"}},
      {&r.offline_marshal_failed, {"offline_buffer", "marshal_failed"}},
      {&r.offline_ring_evicted, {"offline_buffer", "ring_evicted"}},
      {&r.spool_line_too_long, {"overflow_spool", "line_too_long"}},
      {&r.spool_cap_trim_exceeded, {"overflow_spool", "cap_trim_exceeded_max_overflow_bytes"}},
      {&r.spool_replaced_during_cap_trim, {"overflow_spool", "replaced_during_cap_trim"}},
      {&r.spool_append_failed, {"overflow_spool", "append_failed"}},
      {&r.spool_marshal_failed, {"overflow_spool", "marshal_failed"}},
      {&r.spool_corrupt_line, {"overflow_spool", "corrupt_line"}},
      {&r.spool_expired_before_send, {"overflow_spool", "expired_before_send"}},
      {&r.buffer_expired_before_send, {"forwarder_buffer", "expired_before_send"}},
      {&r.invalid_raw_json, {"event_encode", "invalid_raw_json"}},
      {&r.unsupported_number, {"event_encode", "unsupported_number"}},
      {&r.time_out_of_range, {"event_encode", "time_out_of_range"}},
  };
  for (const auto& [reason, names] : want) {
    EXPECT_EQ(reason->Layer(), names.first);
    EXPECT_EQ(reason->Name(), names.second);
    EXPECT_EQ(reason->Class(), drops::Class::kLoss);
    EXPECT_TRUE(drops::IsDeclared(names.first, names.second));
  }
}

TEST(LabelClassName, Names) {
  EXPECT_EQ(LabelClassName(LabelClass::kBasename), "basename");
  EXPECT_EQ(LabelClassName(LabelClass::kVocabulary), "vocabulary");
  EXPECT_EQ(LabelClassName(LabelClass::kInteger), "integer");
  EXPECT_EQ(LabelClassName(LabelClass::kIdentifier), "identifier");
  EXPECT_EQ(LabelClassName(LabelClass::kEndpoint), "endpoint");
  EXPECT_EQ(LabelClassName(LabelClass::kChosenName), "chosen_name");
  EXPECT_EQ(LabelClassName(LabelClass::kNone), "");
  EXPECT_EQ(LabelClassName(static_cast<LabelClass>(7)), "");
}

TEST(NameRepairExplanation, EveryReason) {
  EXPECT_EQ(NameRepairExplanation("path"), "a path (a '/' in it; everything up to its last '/' was dropped)");
  EXPECT_EQ(NameRepairExplanation("over_255_utf16_units"),
            "more than 255 UTF-16 units, APFS's file name limit (cut and marked)");
  EXPECT_EQ(NameRepairExplanation("other"), "");
  for (const NameRepair& r : kNameRepairs) EXPECT_FALSE(NameRepairExplanation(r.reason).empty());
}

TEST(LabelTables, BaseNameKeysAndCountersExistFromTheStart) {
  const std::vector<LabelClassEntry> classes{
      {"process_name", LabelClass::kBasename}, {"platform", LabelClass::kVocabulary},
      {"child_process", LabelClass::kBasename}, {"pid", LabelClass::kInteger},
      {"a_new_name", LabelClass::kBasename},
  };
  LabelTables t(classes);
  EXPECT_EQ(t.BaseNameKeys(), (std::vector<std::string>{"a_new_name", "child_process", "process_name"}));

  for (const std::string& key : t.BaseNameKeys()) {
    ASSERT_NE(t.BaseNameRefused(key), nullptr) << key;
    EXPECT_EQ(t.BaseNameRefused(key)->n.load(), 0);
    for (const NameRepair& r : kNameRepairs) {
      ASSERT_NE(t.NameRepaired(key, r.reason), nullptr) << key << " " << r.reason;
      EXPECT_EQ(t.NameRepaired(key, r.reason)->n.load(), 0);
    }
  }
  for (std::string_view key : kContentRuleKeys) {
    ASSERT_NE(t.ContentWithheld(key), nullptr);
    ASSERT_NE(t.ContentRefused(key), nullptr);
  }
  EXPECT_EQ(t.BaseNameRefused("platform"), nullptr);
  EXPECT_EQ(t.NameRepaired("process_name", "other"), nullptr);
  EXPECT_EQ(t.ContentRefused("platform"), nullptr);
  EXPECT_EQ(t.ContentWithheldCounts().size(), 10u);
  EXPECT_EQ(t.NameRepairedCounts().at("child_process").size(), 6u);

  RefusedLabelCounter* c = t.ContentRefused("severity");
  c->Add();
  c->Add();
  EXPECT_TRUE(c->TakeWarning());
  EXPECT_FALSE(c->TakeWarning());
  EXPECT_EQ(t.ContentRefusedCounts().at("severity"), 2);
  EXPECT_EQ(t.ContentWithheldCounts().at("severity"), 0);
}

TEST(RedactionMarker, JSONTextIsTheQuotedMarker) {
  EXPECT_EQ(kRedactionMarker.size(), 28u);
  EXPECT_EQ(kRedactionMarkerJSON, "\"" + std::string(kRedactionMarker) + "\"");
}

TEST(IdentifierPatterns, WholeValueMatches) {
  const std::string hex64(64, 'c');
  EXPECT_TRUE(IsRunToken("tovra_" + hex64));
  EXPECT_FALSE(IsRunToken("tovra_" + hex64 + "\n"));
  EXPECT_FALSE(IsRunToken("tovra_" + std::string(63, 'c')));
  EXPECT_FALSE(IsRunToken("tovra_" + std::string(64, 'C')));
  EXPECT_FALSE(IsRunToken("xovra_" + hex64));
  EXPECT_TRUE(IsPackDigest("sha256:" + hex64));
  EXPECT_FALSE(IsPackDigest("sha256:" + std::string(64, 'g')));
  EXPECT_FALSE(IsPackDigest("SHA256:" + hex64));
  EXPECT_FALSE(IsPackDigest(" sha256:" + hex64));
  EXPECT_TRUE(IsLowerUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(IsLowerUUID("0190A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(IsLowerUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5"));
  EXPECT_FALSE(IsLowerUUID("0190a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b"));
}

}  // namespace
}  // namespace tovra::cloud
