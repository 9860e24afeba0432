// The per-install salt mixed into the group keys of approval prompts:
// "approval-group.salt" in the data folder, 32 random bytes, 0600.
#pragma once

#include <string>
#include <string_view>

namespace tovra::approval::prompt {

inline constexpr std::string_view kGroupSaltFile = "approval-group.salt";
inline constexpr std::size_t kGroupSaltBytes = 32;
// Used only for a run whose random source failed; never written.
inline constexpr std::string_view kFallbackGroupSalt = "mrel-ojad-vizk-nueb-hwot-cyfa-dpgx";

// The stored salt when the file holds exactly 32 bytes; otherwise a fresh
// salt, written to the file when that can be done (in memory for this run
// when not). An empty data folder gives a salt that is neither read nor written.
std::string LoadApprovalGroupSalt(std::string_view data_dir);

}  // namespace tovra::approval::prompt
