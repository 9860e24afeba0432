#include "internal/hookspool/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/hookspool/spool_dir.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::hookspool {

namespace {
// A drain holds the lock only while it reads and empties one capped file.
constexpr int kWriterPatienceMs = 50;

// Whether the entry at path is one this account's rows may go to: a regular
// file of its own with no other link.
bool OwnEntry(const std::string& path, uid_t me) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1;
}

// Opens this account's spool file at path, created 0600 when missing
// (`exclusive`: only when missing). In the shared folder another account can
// put something at any name before its owner writes there (a file of its
// own, a link, a hard link); left in place, it would refuse the owner's rows
// until the next drain and beyond. Such an entry is removed and the file
// made anew where this account may remove it (the folder is sticky: root,
// and the folder's owner, may); elsewhere the first refusal stands.
Result<safeopen::File> OpenOwnFile(const std::string& path, int flags, bool exclusive) {
  const uid_t me = ::geteuid();
  const int create = O_CREAT | (exclusive ? O_EXCL : 0);
  auto f = OpenOwned(path, flags | create, 0600, me);
  if (f) return f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || OwnEntry(path, me)) return f;
  if (::unlink(path.c_str()) != 0) return f;
  return OpenOwned(path, flags | O_CREAT | O_EXCL, 0600, me);
}

}  // namespace

Result<std::string> MarshalRow(const Row& row) {
  json::Writer w;
  w.BeginObject();
  w.StringField("ts", textfmt::FormatRFC3339Nano(row.ts));
  w.StringField("reason", row.reason);
  w.StringField("platform", row.platform, json::Omit::kEmpty);
  w.IntField("pid", row.pid, json::Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Status Append(std::string_view dir, std::chrono::system_clock::time_point t, std::string_view reason,
              std::string_view platform, std::int64_t pid) {
  return AppendAs(dir, FileBase(CurrentUserName()), t, reason, platform, pid);
}

Status AppendAs(std::string_view dir, std::string_view base, std::chrono::system_clock::time_point t,
                std::string_view reason, std::string_view platform, std::int64_t pid) {
  if (!IsReason(reason)) return Fail(Errorf("hookspool: {} is not a reason", textfmt::QuoteGo(reason)));
  if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
  auto text = MarshalRow(Row{t, std::string(reason), std::string(platform), pid});
  if (!text) return Fail(text.error());
  const std::string line = *text + "\n";

  const std::string path = paths::Join({dir, std::string(base) + ".jsonl"});
  auto file = OpenOwnFile(path, O_WRONLY | O_APPEND, false);
  if (!file) return Fail(file.error());
  if (auto st = LockWithin(*file, LOCK_EX, kWriterPatienceMs); !st) return st;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (st.st_size + static_cast<std::int64_t>(line.size()) > kFileCap) return Fail(Error(kErrFileAtCap));
  ssize_t n;
  do {
    n = ::write(file->fd(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno(errno, "write " + path));
  if (static_cast<std::size_t>(n) != line.size()) return Fail(Errorf("write {}: short write", path));

  // Still under the lock, so a drain sees the row and its companion together.
  const std::string first = paths::Join({dir, std::string(base) + ".first"});
  if (auto f = OpenOwnFile(first, O_WRONLY, true)) {
    const std::string stamp = textfmt::FormatRFC3339Nano(t) + "\n";
    (void)!::write(f->fd(), stamp.data(), stamp.size());
    (void)f->Close();
  }
  return file->Close();
}

}  // namespace tovra::hookspool
