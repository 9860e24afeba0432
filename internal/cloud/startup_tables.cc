#include "internal/cloud/startup_tables.h"

#include <algorithm>

#include "internal/drops/registry.h"

namespace tovra::cloud {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool LowerHexRun(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), IsLowerHex);
}

}  // namespace

const DropReasonTable& DropReasons() {
  static const DropReasonTable r{
      .spill_channel_full = drops::Loss("forwarder_spill", "channel_full"),
      .spill_closed_at_shutdown = drops::Loss("forwarder_spill", "closed_at_shutdown"),
      .ingest_rejected_422 = drops::Loss("ingest_rejected", "rejected_by_ingest_422"),
      .ingest_reason_elided = drops::Loss("ingest_rejected", "reason_elided_by_ingest"),
      .offline_expired = drops::Loss("offline_expired", "older_than_ingest_max_age"),
      .offline_marshal_failed = drops::Loss("offline_buffer", "marshal_failed"),
      .offline_ring_evicted = drops::Loss("offline_buffer", "ring_evicted"),
      .spool_line_too_long = drops::Loss("overflow_spool", "line_too_long"),
      .spool_cap_trim_exceeded = drops::Loss("overflow_spool", "cap_trim_exceeded_max_overflow_bytes"),
      .spool_replaced_during_cap_trim = drops::Loss("overflow_spool", "replaced_during_cap_trim"),
      .spool_append_failed = drops::Loss("overflow_spool", "append_failed"),
      .spool_marshal_failed = drops::Loss("overflow_spool", "marshal_failed"),
      .spool_corrupt_line = drops::Loss("overflow_spool", "corrupt_line"),
      .spool_expired_before_send = drops::Loss("overflow_spool", "expired_before_send"),
      .buffer_expired_before_send = drops::Loss("forwarder_buffer", "expired_before_send"),
      .invalid_raw_json = drops::Loss("event_encode", "invalid_raw_json"),
      .unsupported_number = drops::Loss("event_encode", "unsupported_number"),
      .time_out_of_range = drops::Loss("event_encode", "time_out_of_range"),
  };
  return r;
}

std::string_view LabelClassName(LabelClass c) {
  switch (c) {
    case LabelClass::kBasename: return "basename";
    case LabelClass::kVocabulary: return "vocabulary";
    case LabelClass::kInteger: return "integer";
    case LabelClass::kIdentifier: return "identifier";
    case LabelClass::kEndpoint: return "endpoint";
    case LabelClass::kChosenName: return "chosen_name";
    default: return {};
  }
}

std::string_view NameRepairExplanation(std::string_view reason) {
  for (const NameRepair& r : kNameRepairs) {
    if (r.reason == reason) return r.explanation;
  }
  return {};
}

LabelTables::LabelTables(std::span<const LabelClassEntry> label_classes) {
  for (const LabelClassEntry& e : label_classes) {
    if (e.cls == LabelClass::kBasename) base_name_keys_.emplace_back(e.key);
  }
  std::sort(base_name_keys_.begin(), base_name_keys_.end());
  base_name_keys_.erase(std::unique(base_name_keys_.begin(), base_name_keys_.end()), base_name_keys_.end());
  for (const std::string& key : base_name_keys_) base_name_refused_.try_emplace(key);
  for (const std::string& key : base_name_keys_) {
    CounterMap& reasons = name_repaired_[key];
    for (const NameRepair& r : kNameRepairs) reasons.try_emplace(std::string(r.reason));
  }
  for (std::string_view key : kContentRuleKeys) content_withheld_.try_emplace(std::string(key));
  for (std::string_view key : kContentRuleKeys) content_refused_.try_emplace(std::string(key));
}

RefusedLabelCounter* LabelTables::Find(CounterMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

RefusedLabelCounter* LabelTables::BaseNameRefused(std::string_view key) { return Find(base_name_refused_, key); }

RefusedLabelCounter* LabelTables::NameRepaired(std::string_view key, std::string_view reason) {
  auto it = name_repaired_.find(key);
  return it == name_repaired_.end() ? nullptr : Find(it->second, reason);
}

RefusedLabelCounter* LabelTables::ContentWithheld(std::string_view key) { return Find(content_withheld_, key); }
RefusedLabelCounter* LabelTables::ContentRefused(std::string_view key) { return Find(content_refused_, key); }

std::map<std::string, std::int64_t> LabelTables::Counts(const CounterMap& m) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [k, c] : m) out.emplace(k, c.n.load(std::memory_order_relaxed));
  return out;
}

std::map<std::string, std::int64_t> LabelTables::BaseNameRefusedCounts() const { return Counts(base_name_refused_); }

std::map<std::string, std::map<std::string, std::int64_t>> LabelTables::NameRepairedCounts() const {
  std::map<std::string, std::map<std::string, std::int64_t>> out;
  for (const auto& [k, m] : name_repaired_) out.emplace(k, Counts(m));
  return out;
}

std::map<std::string, std::int64_t> LabelTables::ContentWithheldCounts() const { return Counts(content_withheld_); }
std::map<std::string, std::int64_t> LabelTables::ContentRefusedCounts() const { return Counts(content_refused_); }

bool IsRunToken(std::string_view s) {
  return s.starts_with(kRunTokenPrefix) && LowerHexRun(s.substr(kRunTokenPrefix.size()), 64);
}

bool IsPackDigest(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  return s.starts_with(kPrefix) && LowerHexRun(s.substr(kPrefix.size()), 64);
}

bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

}  // namespace tovra::cloud
