// The hook program's side of the spool: one row per call that ran without a
// verdict. Links no logger and no daemon code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::hookspool {

inline constexpr Sentinel kErrFileAtCap{"hookspool: file at cap"};

// One line of a .jsonl file. JSON: "ts" (UTC, RFC 3339 with up to nine
// fraction digits), "reason" always; "platform", "pid" when not empty.
struct Row {
  std::chrono::system_clock::time_point ts;
  std::string reason;
  std::string platform;
  std::int64_t pid = 0;
};
Result<std::string> MarshalRow(const Row& row);

// Appends one row for the current user (file base from CurrentUserName) to
// dir/<base>.jsonl, created 0600 when missing; the folder is not created.
// A zero `t` (the epoch) means now. Under the file's exclusive lock: a row
// that would take the file past kFileCap is refused whole with
// kErrFileAtCap; after the row is written, <base>.first is created (0600,
// only when missing) with the row's time. Rows go only to a regular file of
// the user's own with no other link, as its open handle shows. When
// something else holds the name (another account's file, a link, a FIFO, a
// folder), it is left alone and the rows go to a fresh name of the user's
// own (FreshBase): the first such file of the user's already in the
// folder, else one created exclusively. Errors: "hookspool: "x" is not a
// reason", a busy lock, and the platform's open, size and write errors
// unchanged.
Status Append(std::string_view dir, std::chrono::system_clock::time_point t, std::string_view reason,
              std::string_view platform, std::int64_t pid);

// Append with the file base given instead of taken from the current user
// (the hook program passes the base of the account name it looked up once).
Status AppendAs(std::string_view dir, std::string_view base, std::chrono::system_clock::time_point t,
                std::string_view reason, std::string_view platform, std::int64_t pid);

}  // namespace tovra::hookspool
