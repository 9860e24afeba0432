#include "internal/hookspool/append.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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
// Fresh names tried when each drawn one turns out to be taken.
constexpr int kFreshTries = 8;

constexpr int kRowFlags = O_WRONLY | O_APPEND;

// Whether something sits at path (a file of any owner, a link, a FIFO, a
// folder): an open that failed there failed because of what it is.
bool Occupied(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// This account's own fresh row files in dir for `base` (names FreshBase
// writes), in ascending name order, so concurrent writers settle on the
// same one.
std::vector<std::string> FreshNames(const std::string& dir, std::string_view base) {
  std::vector<std::string> out;
  DIR* dp = ::opendir(dir.c_str());
  if (dp == nullptr) return out;
  const std::string prefix = std::string(base) + ".";
  while (dirent* de = ::readdir(dp)) {
    const std::string_view name = de->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".jsonl")) continue;
    const std::string_view fresh = BaseOf(name);
    if (AccountBase(fresh) == base && fresh != base) out.emplace_back(name);
  }
  ::closedir(dp);
  std::ranges::sort(out);
  return out;
}

struct RowFile {
  safeopen::File file;
  std::string base;  // the base the rows go to: the account's, or a fresh one
};

// Opens the file this account's rows go to. Only a regular file of this
// account with no other link is ever written: each open refuses a final
// link and never waits on a FIFO, and the owner and link count are checked
// on the open handle. The shared folder lets any account put something at
// any name before its owner does (its own file, a link, a FIFO, a folder);
// that entry is left alone and the rows go to a fresh name of this
// account's own instead: one it made before, else one made now, exclusively.
Result<RowFile> OpenRowFile(const std::string& dir, std::string_view base) {
  const uid_t me = ::geteuid();
  const std::string path = paths::Join({dir, std::string(base) + ".jsonl"});
  auto own = OpenOwned(path, kRowFlags | O_CREAT, 0600, me);
  if (own) return RowFile{std::move(*own), std::string(base)};
  if (!Occupied(path)) return Fail(own.error());
  for (const std::string& name : FreshNames(dir, base)) {
    if (auto f = OpenOwned(paths::Join({dir, name}), kRowFlags, 0, me)) {
      return RowFile{std::move(*f), std::string(BaseOf(name))};
    }
  }
  Error last = own.error();
  for (int i = 0; i < kFreshTries; ++i) {
    std::string fresh = FreshBase(base);
    auto f = OpenOwned(paths::Join({dir, fresh + ".jsonl"}), kRowFlags | O_CREAT | O_EXCL, 0600, me);
    if (f) return RowFile{std::move(*f), std::move(fresh)};
    last = f.error();
  }
  return Fail(last);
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
  if (!IsReason(reason)) return Fail(Errorf("hookspool: {} is not a reason", textfmt::QuoteText(reason)));
  if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
  auto text = MarshalRow(Row{t, std::string(reason), std::string(platform), pid});
  if (!text) return Fail(text.error());
  const std::string line = *text + "\n";

  auto target = OpenRowFile(paths::Clean(dir), base);
  if (!target) return Fail(target.error());
  safeopen::File* file = &target->file;
  const std::string& path = file->name();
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
  // Something else at the companion's name only costs the drain this time,
  // which the rows carry too.
  const std::string first = paths::Join({paths::Clean(dir), target->base + ".first"});
  if (auto f = OpenOwned(first, O_WRONLY | O_CREAT | O_EXCL, 0600, ::geteuid())) {
    const std::string stamp = textfmt::FormatRFC3339Nano(t) + "\n";
    (void)!::write(f->fd(), stamp.data(), stamp.size());
    (void)f->Close();
  }
  return file->Close();
}

}  // namespace tovra::hookspool
