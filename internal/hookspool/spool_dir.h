// The unevaluated-call spool's folder, its per-user file names and the file
// checks every writer and reader applies.
//
// Each user owns one pair of files in the folder: <base>.jsonl (rows) and
// <base>.first (time of the first row since the last drain). Writers and the
// drain take an exclusive flock on the .jsonl file, so a drain never loses a
// row and the size cap holds with many writers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"

namespace tovra::hookspool {

inline constexpr std::string_view kDirEnv = "TOVRA_HOOK_UNEVALUATED_DIR";
// A .jsonl file never grows past this many bytes.
inline constexpr std::int64_t kFileCap = 262144;

// The reasons, in the order the daemon lists them.
inline constexpr std::string_view kReasons[] = {"dead_socket", "expiry", "refused_frame"};
// Exactly one of kReasons (case-sensitive).
bool IsReason(std::string_view text);

// TOVRA_HOOK_UNEVALUATED_DIR when set and not empty, else DefaultDir().
// Creates nothing.
std::string Dir();
// "hook-unevaluated" in the machine data folder.
std::string DefaultDir();

// Creates the folder when absent (its parents 0755) and opens it to every
// account the way the spool needs: mode 01777, so any user may add a file of
// their own, and nobody may remove or replace another user's file. Refused,
// and left as it is: a link or anything else that is not a folder at the
// path, and a folder owned by another account than the effective user (the
// spool's files would then be that account's to remove or replace).
Status EnsureDir(std::string_view dir);

// The file base of a user name: "w-" and the name with every character that
// is not an ASCII letter, digit, '-' or '_' (a multi-byte character counting
// as one) replaced by '_', the copy stopping once it reaches 64 bytes;
// "u-unknown" for an empty name.
std::string FileBase(std::string_view user_name);
// The account name of the effective user (empty when it has none). Never
// taken from the environment: any process can set USERNAME, and a file
// named for another account is one the drain refuses.
std::string CurrentUserName();
// The account name of a uid, empty when it has none.
std::string AccountName(uid_t uid);

// A file name's base when the name ends in ".jsonl" or ".first"; empty
// otherwise.
std::string_view BaseOf(std::string_view file_name);

// A fresh name for an account whose own name is held by something else
// (another account's file, a link, a FIFO, a folder): the account's base, a
// '.', and a tag of kFreshTagLength lowercase hex digits drawn at random, so
// another account cannot take the name before its owner does. FileBase never
// writes a '.', so the base of the account stays plain to see.
inline constexpr std::size_t kFreshTagLength = 16;
std::string FreshBase(std::string_view base);
// Whether text is a tag FreshBase writes.
bool IsFreshTag(std::string_view text);
// The account part of a file base: the base before a fresh tag, the base
// itself when it carries none.
std::string_view AccountBase(std::string_view base);

// Whether the rows of a file of this base may be counted as uid's, the
// file's owner: its account part is the base of uid's account name, or
// "w-" and uid's number (the name of an account the writer knew only by its
// number). A file named for any other account is not uid's to write.
bool BaseBelongsTo(std::string_view base, uid_t uid);

// Opens a spool file without following a final link and checks the handle:
// a regular file with one link (no hard link planted from elsewhere) owned
// by `owner`. flags are open(2) flags; bits the creation mode.
Result<safeopen::File> OpenOwned(std::string_view path, int flags, mode_t bits, uid_t owner);

// Takes an flock of the given kind (LOCK_EX or LOCK_SH) on fd, retrying for
// up to `patience_ms`; "hookspool: <path> is busy" when it stays taken.
Status LockWithin(const safeopen::File& file, int kind, int patience_ms);

}  // namespace tovra::hookspool
