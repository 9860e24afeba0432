// Fixed tables of the cloud package that the event forwarder, its upload
// boundary and the container run client consult at run time. Each is built
// once during start-up and only read afterwards, so readers take no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drops/reason.h"

namespace tovra::cloud {

// The package's declared drop reasons, all of class loss. The first call
// declares them (in this order); the program's init calls it before any work.
struct DropReasonTable {
  drops::Reason spill_channel_full;              // forwarder_spill / channel_full
  drops::Reason spill_closed_at_shutdown;        // forwarder_spill / closed_at_shutdown
  drops::Reason ingest_rejected_422;             // ingest_rejected / rejected_by_ingest_422
  drops::Reason ingest_reason_elided;            // ingest_rejected / reason_elided_by_ingest
  drops::Reason offline_expired;                 // offline_expired / older_than_ingest_max_age
  drops::Reason offline_marshal_failed;          // offline_buffer / marshal_failed
  drops::Reason offline_ring_evicted;            // offline_buffer / ring_evicted
  drops::Reason spool_line_too_long;             // overflow_spool / line_too_long
  drops::Reason spool_cap_trim_exceeded;         // overflow_spool / cap_trim_exceeded_max_overflow_bytes
  drops::Reason spool_replaced_during_cap_trim;  // overflow_spool / replaced_during_cap_trim
  drops::Reason spool_append_failed;             // overflow_spool / append_failed
  drops::Reason spool_marshal_failed;            // overflow_spool / marshal_failed
  drops::Reason spool_corrupt_line;              // overflow_spool / corrupt_line
  drops::Reason spool_expired_before_send;       // overflow_spool / expired_before_send
  drops::Reason buffer_expired_before_send;      // forwarder_buffer / expired_before_send
  // Events refused where they are handed on because the encoder cannot write
  // one of their values (event_json.h).
  drops::Reason invalid_raw_json;    // event_encode / invalid_raw_json
  drops::Reason unsupported_number;  // event_encode / unsupported_number
  drops::Reason time_out_of_range;   // event_encode / time_out_of_range
};
const DropReasonTable& DropReasons();

// The class the forwarder's label-class table gives a label key; 0 is "no
// class" (the key is not in the table).
enum class LabelClass : std::uint8_t {
  kNone = 0,
  kBasename = 1,
  kVocabulary = 2,
  kInteger = 3,
  kIdentifier = 4,
  kEndpoint = 5,
  kChosenName = 6,
};
// "basename", "vocabulary", "integer", "identifier", "endpoint",
// "chosen_name"; empty for kNone and values above 6.
std::string_view LabelClassName(LabelClass c);

struct LabelClassEntry {
  std::string_view key;
  LabelClass cls;
};

// Why a base-name label value was repaired, and the text that explains it.
struct NameRepair {
  std::string_view reason;
  std::string_view explanation;
};
inline constexpr std::array<NameRepair, 6> kNameRepairs{{
    {"path", "a path (a '/' in it; everything up to its last '/' was dropped)"},
    {"nul", "a NUL (everything from it was dropped)"},
    {"lookalike_slash", "a character that renders like '/' (a lookalike slash; rendered as its escape)"},
    {"hidden_character",
     "a hidden or control character (a bidi control, a zero-width character or a control; rendered as its "
     "escape)"},
    {"nonascii_space",
     "a space other than U+0020 (a no-break, ideographic or other Unicode space; rendered as its escape)"},
    {"over_255_utf16_units", "more than 255 UTF-16 units, APFS's file name limit (cut and marked)"},
}};
// The explanation of a repair reason; empty for an unknown one.
std::string_view NameRepairExplanation(std::string_view reason);

// The label keys whose values the forwarder checks against the content rule.
inline constexpr std::array<std::string_view, 10> kContentRuleKeys{
    "severity", "score", "finding_family", "actual_action", "schema_changed",
    "desc_changed", "layer", "reason", "class", "count"};

// The redaction marker, and its JSON text (the marker in double quotes), put
// in place of an event's arguments and result without encoding it again.
inline constexpr std::string_view kRedactionMarker = "[redacted: log_bodies=false]";
inline constexpr std::string_view kRedactionMarkerJSON = "\"[redacted: log_bodies=false]\"";

// One count of refused values of a label key, and whether its one warning
// has been logged.
struct RefusedLabelCounter {
  std::atomic<std::int64_t> n{0};
  std::atomic<bool> warned{false};

  void Add() { n.fetch_add(1, std::memory_order_relaxed); }
  // True exactly once per counter: the caller logs its one warning then.
  bool TakeWarning() { return !warned.exchange(true, std::memory_order_relaxed); }
};

// The label tables that depend on the forwarder's label-class table: the
// base-name keys and the four maps of refused-value counters, every key
// present from the start with a zero count, so counting is one atomic
// increment without a lock or an allocation. Not copyable; the forwarder
// builds one during start-up.
class LabelTables {
 public:
  explicit LabelTables(std::span<const LabelClassEntry> label_classes);
  LabelTables(const LabelTables&) = delete;
  LabelTables& operator=(const LabelTables&) = delete;

  // Every key of class basename, in ascending byte order, without repeats.
  const std::vector<std::string>& BaseNameKeys() const { return base_name_keys_; }

  // The counter of the key (and reason), or null when the map has none: a
  // key that is not in a map is not counted.
  RefusedLabelCounter* BaseNameRefused(std::string_view key);
  RefusedLabelCounter* NameRepaired(std::string_view key, std::string_view reason);
  RefusedLabelCounter* ContentWithheld(std::string_view key);
  RefusedLabelCounter* ContentRefused(std::string_view key);

  // Current counts, for the forwarder's health record (keys in byte order).
  std::map<std::string, std::int64_t> BaseNameRefusedCounts() const;
  std::map<std::string, std::map<std::string, std::int64_t>> NameRepairedCounts() const;
  std::map<std::string, std::int64_t> ContentWithheldCounts() const;
  std::map<std::string, std::int64_t> ContentRefusedCounts() const;

 private:
  using CounterMap = std::map<std::string, RefusedLabelCounter, std::less<>>;
  static RefusedLabelCounter* Find(CounterMap& m, std::string_view key);
  static std::map<std::string, std::int64_t> Counts(const CounterMap& m);

  std::vector<std::string> base_name_keys_;
  CounterMap base_name_refused_;
  std::map<std::string, CounterMap, std::less<>> name_repaired_;
  CounterMap content_withheld_;
  CounterMap content_refused_;
};

// Whole-value identifier forms.
// The product prefix of a run token, shared with the control plane.
inline constexpr std::string_view kRunTokenPrefix = "tovra_";
// kRunTokenPrefix followed by exactly 64 digits 0-9 a-f.
bool IsRunToken(std::string_view s);
// "sha256:" followed by exactly 64 digits 0-9 a-f.
bool IsPackDigest(std::string_view s);
// A UUID in its 36-character lower-case canonical form.
bool IsLowerUUID(std::string_view s);

}  // namespace tovra::cloud
