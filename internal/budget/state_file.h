// The meter's state file, budget-meter.json: what cannot be recomputed after a
// restart (the four bucket levels, the day and hour windows, the last refusal
// and the hysteresis flag). One compact JSON object, read link-safely with a
// 64 KiB cap, decoded strictly and validated before the meter continues it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/budget/meter.h"
#include "internal/errors/error.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::budget {

inline constexpr std::int64_t kStateSchema = 1;
inline constexpr std::int64_t kStateReadCap = 65536;
// Counts in a state file above this are refused as corrupt.
inline constexpr std::uint64_t kStateCountBound = std::uint64_t{1} << 50;

// The zero time, 0001-01-01T00:00:00Z: "no refusal" / "not set".
inline constexpr textfmt::UnixTime kZeroTime{-62135596800, 0};
bool IsZeroTime(const textfmt::UnixTime& t);
textfmt::UnixTime ToUnix(WallTime t);
// nullopt outside the range of WallTime.
std::optional<WallTime> FromUnix(const textfmt::UnixTime& t);

struct StateLevels {
  double daily_rows = 0;
  double daily_bytes = 0;
  double hourly_rows = 0;
  double hourly_bytes = 0;
};

struct StateWindow {
  std::map<std::string, Counts> used;                         // class name → counts
  std::map<std::string, std::map<std::string, Counts>> shed;  // "would_shed": class → step → counts
};

struct StateFile {
  std::int64_t schema = 0;
  std::string boot_id;
  textfmt::UnixTime persisted_at = kZeroTime;
  std::int64_t allowance_rows = 0;
  std::int64_t allowance_bytes = 0;
  StateLevels levels;
  std::int64_t day_index = 0;
  StateWindow day;
  std::int64_t hour_index = 0;
  StateWindow hour;
  textfmt::UnixTime last_shed_at = kZeroTime;
  bool bursting = false;
};

// A reset reason and its detail; an empty reason means "continue".
struct StateVerdict {
  std::string reason;
  std::string detail;
};

// The compact encoding, members in record order, map keys sorted.
Result<std::string> EncodeStateFile(const StateFile& f);
// Strict decoding of the whole text: an unknown key, a wrong type or any
// token after the object fails (the verdict is "corrupt" with the message).
StateVerdict DecodeStateFile(std::string_view text, StateFile* out);
// Reads and decodes the file: "missing", "refused_symlink", "unreadable" or
// "corrupt" on failure.
StateVerdict ReadStateFile(std::string_view path, StateFile* out);
// The checks that decide whether a decoded file may be continued at now.
StateVerdict Validate(const StateFile& f, WallTime now, Allowance allowance);
// The first problem of the levels or of a window; empty when none.
std::string CheckLevels(const StateLevels& l, Allowance allowance);
std::string CheckWindow(const StateWindow& w);

// A double as the messages write it (shortest digits, exponent form below 1e-4 and from
// 1e6 up: "60000", "1.5e+08").
std::string FormatFloatV(double v);

}  // namespace tovra::budget
