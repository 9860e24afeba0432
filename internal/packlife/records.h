// The adoption records of the data folder, which keep a host from being moved
// back to an older pack across a restart: the pack adoption records (the
// wire-tier file and the legacy tier-1 cache) and the workload-variant
// record, with the floors read from them. Every read or write failure is one
// warning; a record that cannot be read counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::packlife {

// The pack format tier this build reads; sent with each fetch and named in
// the wire-tier record file.
inline constexpr int kWireTier = 6;
inline constexpr std::string_view kWireRecordFile = "policy-pack-adopted.wire6.json";
inline constexpr std::string_view kLegacyRecordFile = "policy-pack-adopted.json";
inline constexpr std::string_view kVariantRecordFile = "container-variant-adopted.json";
inline constexpr std::int64_t kRecordReadLimit = 8388608;

using SysTime = std::chrono::system_clock::time_point;

struct PackAdoptionRecord {
  std::string tenant_id;
  std::int64_t serial = 0;
  std::string digest;
  std::string signature;       // left out when empty
  std::string signing_key_id;  // left out when empty
  std::string pack_body;       // "pack_b64", left out when empty
  SysTime adopted_at{};
};

struct VariantAdoptionRecord {
  std::string tenant_id;
  std::string workload_id;
  std::int64_t settings_revision = 0;
  std::string digest;
  SysTime adopted_at{};
};

// Indented JSON (two spaces), keys in the record's order.
std::string EncodePackRecord(const PackAdoptionRecord& r);
std::string EncodeVariantRecord(const VariantAdoptionRecord& r);
Result<PackAdoptionRecord> DecodePackRecord(std::string_view text);
Result<VariantAdoptionRecord> DecodeVariantRecord(std::string_view text);

struct RevisionFloor {
  std::int64_t floor = 0;
  bool variant_recorded = false;  // a workload variant was adopted for the tenant
};

// The records of one data folder; an empty folder name reads nothing and
// writes nothing. Writes go through a unique temporary file that is flushed
// with its folder before the rename, so a completed write survives a power
// cut. Stateless apart from the folder name; the callers do not write at the
// same time.
class RecordStore {
 public:
  explicit RecordStore(std::string data_dir) : dir_(std::move(data_dir)) {}
  const std::string& dir() const { return dir_; }

  void SavePackRecord(std::string_view name, const PackAdoptionRecord& r) const;
  std::optional<PackAdoptionRecord> LoadPackRecord(std::string_view name) const;
  void SaveVariantRecord(const VariantAdoptionRecord& r) const;
  std::optional<VariantAdoptionRecord> LoadVariantRecord() const;

  // Why the pack record `name` may not be reloaded at boot: only a regular
  // file owned by this process's user, with no group or other access, is
  // taken (another user could otherwise plant the body the daemon enforces).
  // Empty when it may be, or when there is no such file.
  std::string ReloadRefusal(std::string_view name) const;
  // ReloadRefusal of both pack records, only those refused, by file name.
  std::map<std::string, std::string> ReloadRefusals() const;

  // The highest serial at or above 0 of both pack records of the tenant.
  std::int64_t SerialFloor(std::string_view tenant) const;
  RevisionFloor RevisionFloorFor(std::string_view tenant, std::string_view workload) const;
  // Some pack record carries a signature (either tenant).
  bool RecordedSignature() const;

 private:
  // Writes bytes as `name`; the warning prefix names the record kind.
  void Write(std::string_view name, const std::string& bytes, std::string_view kind,
             std::string_view lost_floor) const;
  std::optional<std::string> Read(std::string_view name, std::string_view kind, std::string_view fallback) const;

  std::string dir_;
};

}  // namespace tovra::packlife
