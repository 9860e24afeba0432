#include "internal/hookspool/drain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "internal/hookspool/spool_dir.h"
#include "internal/json/fields.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

namespace tovra::hookspool {

namespace {

constexpr std::size_t kMaxLine = 65536;
constexpr int kDrainPatienceMs = 100;

void NoteTime(Summary& s, std::chrono::system_clock::time_point t) {
  if (!s.first || t < *s.first) s.first = t;
  if (!s.last || t > *s.last) s.last = t;
}

void CountLine(Summary& s, std::string_view line) {
  line = textfmt::TrimSpaceASCII(line);
  if (line.empty()) return;
  auto doc = json::Parse(line);
  std::string reason;
  std::optional<std::chrono::system_clock::time_point> ts;
  bool ok = doc.has_value();
  if (ok) {
    std::string platform;
    std::int64_t pid = 0;
    json::Fields f("Row");
    f.Custom("ts",
             [&ts](const json::Value& v, const std::string&) -> Status {
               if (v.IsNull()) return {};
               if (!v.IsString()) return Fail("timestamp: input is not a JSON string");
               auto t = textfmt::ParseRFC3339(v.String());
               if (!t) return Fail(t.error());
               ts = *t;
               return {};
             })
        .String("reason", &reason)
        .String("platform", &platform)
        .Int("pid", &pid);
    ok = f.Decode(doc->Root()).has_value();
  }
  if (!ok || !IsReason(reason)) {
    ++s.unreadable;
    return;
  }
  ++s.by_reason[reason];
  ++s.rows;
  if (ts) NoteTime(s, *ts);
}

// Reads at most kFileCap bytes from the start of the open file.
std::string ReadCapped(int fd) {
  std::string out(static_cast<std::size_t>(kFileCap), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void CountRows(Summary& s, std::string_view data) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
    if (line.size() > kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    CountLine(s, line);
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
  }
}

std::optional<struct stat> EntryOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<uid_t> OwnerOf(const std::string& path) {
  auto st = EntryOf(path);
  if (!st) return std::nullopt;
  return st->st_uid;
}

void ReadFirst(Summary& s, const std::string& path, std::string_view base) {
  auto owner = OwnerOf(path);
  if (!owner || !BaseBelongsTo(base, *owner)) return;
  auto f = OpenOwned(path, O_RDONLY, 0, *owner);
  if (!f) return;
  std::string buf(256, '\0');
  const ssize_t n = ::read(f->fd(), buf.data(), buf.size());
  if (n <= 0) return;
  buf.resize(static_cast<std::size_t>(n));
  auto t = textfmt::ParseRFC3339(textfmt::TrimSpaceASCII(buf));
  if (t) NoteTime(s, *t);
}

// One user's pair, read (and emptied) under the .jsonl file's lock.
void ScanPair(Summary& s, const std::string& dir, std::string_view base, bool has_first, bool drain) {
  const std::string jsonl = paths::Join({dir, std::string(base) + ".jsonl"});
  const std::string first = paths::Join({dir, std::string(base) + ".first"});
  auto entry = EntryOf(jsonl);
  if (!entry) {
    ++s.refused;
    return;
  }
  const uid_t owner = entry->st_uid;
  if (!BaseBelongsTo(base, owner)) {
    ++s.refused;
    s.foreign.push_back(ForeignFile{jsonl, owner, entry->st_ino});
    return;
  }
  // The handle is checked again: the file read is the one the owner check
  // was about, a regular file of that owner with no other link.
  auto f = OpenOwned(jsonl, drain ? O_RDWR : O_RDONLY, 0, owner);
  if (!f) {
    ++s.refused;
    return;
  }
  if (!LockWithin(*f, drain ? LOCK_EX : LOCK_SH, kDrainPatienceMs)) {
    ++s.refused;
    return;
  }
  CountRows(s, ReadCapped(f->fd()));
  if (has_first) ReadFirst(s, first, base);
  if (drain) {
    (void)::ftruncate(f->fd(), 0);
    if (has_first) ::unlink(first.c_str());
  }
}

SpoolRead Scan(std::string_view dir_in, bool drain) {
  SpoolRead out{NewSummary(), std::nullopt};
  const std::string dir = paths::Clean(dir_in);
  DIR* dp = ::opendir(dir.c_str());
  if (dp == nullptr) {
    if (errno != ENOENT) out.err = Error::FromErrno(errno, "open " + dir);
    return out;
  }
  std::vector<std::string> names;
  const int dfd = ::dirfd(dp);
  while (dirent* de = ::readdir(dp)) {
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(dp);
  std::ranges::sort(names);
  std::set<std::string, std::less<>> with_jsonl;
  std::set<std::string, std::less<>> with_first;
  for (const auto& n : names) {
    if (n.ends_with(".jsonl")) with_jsonl.emplace(BaseOf(n));
    if (n.ends_with(".first")) with_first.emplace(BaseOf(n));
  }
  for (const auto& n : names) {
    const std::string_view base = BaseOf(n);
    if (base.empty()) continue;
    if (n.ends_with(".jsonl")) {
      ++out.summary.files;
      ScanPair(out.summary, dir, base, with_first.contains(base), drain);
    } else if (!with_jsonl.contains(base)) {
      const std::string path = paths::Join({dir, n});
      ReadFirst(out.summary, path, base);
      if (drain) ::unlink(path.c_str());
    }
  }
  return out;
}

}  // namespace

std::uint64_t Summary::Total() const {
  std::uint64_t t = 0;
  for (const auto& [reason, n] : by_reason) t += n;
  return t;
}

Summary NewSummary() {
  Summary s;
  for (auto r : kReasons) s.by_reason[std::string(r)] = 0;
  return s;
}

SpoolRead Read(std::string_view dir) { return Scan(dir, false); }

SpoolRead Drain(std::string_view dir) { return Scan(dir, true); }

}  // namespace tovra::hookspool
