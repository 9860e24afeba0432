// The synchronisation cursor: the file "sync.json" in the data folder names
// the last audit row known to be synchronised, the witness of the audit log's
// tail. This program only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::sync {

// The file's name inside the data folder.
inline constexpr std::string_view kStateFileName = "sync.json";
// The largest cursor file read; a larger one counts as unreadable.
inline constexpr int64_t kStateFileCap = 65536;

// The content of the cursor file.
struct State {
  int64_t last_synced_id = 0;   // "last_synced_id"
  std::string last_synced_at;   // "last_synced_at"
};

// The cursor kept in <data_dir>/sync.json. A file that cannot be read (missing,
// a link, larger than kStateFileCap, unreadable) gives the zero State without
// a message; one that does not decode gives the zero State and a warning.
// Stateless; safe from any thread.
State LoadState(std::string_view data_dir);

}  // namespace tovra::sync
