// The daemon's side of the spool: counting what the hook programs spooled and
// emptying it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "internal/errors/error.h"

namespace tovra::hookspool {

// A spool file whose owner is not the account its name belongs to.
struct ForeignFile {
  std::string path;
  uid_t owner = 0;
  ino_t inode = 0;
  bool operator==(const ForeignFile&) const = default;
};

// What one read of the spool found.
struct Summary {
  // Rows per reason; always holds the three reasons.
  std::map<std::string, std::uint64_t> by_reason;
  std::uint64_t rows = 0;
  // Non-empty lines that are not a row or carry an unknown reason.
  std::uint64_t unreadable = 0;
  // Earliest and latest time of a counted row or a .first file.
  std::optional<std::chrono::system_clock::time_point> first;
  std::optional<std::chrono::system_clock::time_point> last;
  // .jsonl files found.
  std::uint64_t files = 0;
  // .jsonl files left alone: a link, a file with other links, one not owned
  // by the account its name belongs to, or one whose lock stayed taken.
  std::uint64_t refused = 0;
  // The .jsonl files among them whose owner is not the account their name
  // belongs to (another account took the name first), in name order.
  std::vector<ForeignFile> foreign;

  std::uint64_t Total() const;
};

// An empty summary with the three reasons at 0.
Summary NewSummary();

struct SpoolRead {
  Summary summary;
  std::optional<Error> err;  // only a folder that cannot be listed
};

// Counts the whole spool without changing it. A missing folder is an empty
// summary. A line over 65536 bytes ends the reading of its file; at most
// kFileCap bytes of a file are read.
SpoolRead Read(std::string_view dir);

// Rows are counted as the file owner's only: a .jsonl file counts when its
// owner is the account its name belongs to (BaseBelongsTo: the account's
// own base, its number's, or either with a fresh tag), and is left alone,
// and listed in `foreign`, when it is not.
//
// Counts and empties the spool: each accepted .jsonl file is read and
// truncated to 0 bytes under its exclusive lock, together with its .first
// file, which is removed; a row appended meanwhile waits for the lock and
// lands in the emptied file. Orphan .first files are read and removed.
SpoolRead Drain(std::string_view dir);

}  // namespace tovra::hookspool
