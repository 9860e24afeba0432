// The longest hook timeout each measured agent version honoured, and the
// waiting budget of a remote hold that stays safely inside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::approval::harnesscaps {

inline constexpr std::string_view kSchema = "tovra-hook-timeout-caps-v1";

struct Entry {
  std::string harness, version;
  int64_t max_honoured_timeout_sec = 0;
  std::vector<int64_t> ladder;
  bool session_survived_long_hold = false;
  bool measured = false;
  std::string measured_at, probe_commit, measured_by, evidence;
  bool ladder_truncated = false;
};

struct Table {
  std::string schema;
  std::vector<Entry> entries;
  // The cap of the first row naming exactly this harness and version, when
  // that row is measured.
  std::optional<int64_t> Cap(std::string_view harness, std::string_view version) const;
};

// The compiled-in table.
Result<Table> Load();
// A table from its JSON text.
Result<Table> Parse(std::string_view text);

struct Budget {
  int64_t seconds = 0;
  std::string refusal;  // non-empty: no remote hold may be offered
};
Budget HoldBudget(const Table& t, std::string_view harness, std::string_view version, int64_t requested_sec);

}  // namespace tovra::approval::harnesscaps
