#include "internal/platform/unique_fd.h"
#include "internal/cloud/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "internal/cloud/event_decode.h"
#include "internal/cloud/event_json.h"
#include "internal/cloud/ingest_clock.h"
#include "internal/cloud/startup_tables.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

constexpr std::string_view kLegacySpool = "forwarder-overflow.jsonl";
constexpr std::string_view kHotSpool = "forwarder-hot-overflow.jsonl";
constexpr std::string_view kBulkSpool = "forwarder-bulk-overflow.jsonl";

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()));
}

using Fd = platform::UniqueFd;

int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<std::string> ReadAt(int fd, std::int64_t off, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> FingerprintFd(int fd, std::int64_t n) {
  auto head = ReadAt(fd, 0, static_cast<std::size_t>(std::min<std::int64_t>(n, kSpoolFingerprintBytes)));
  if (!head) return Fail(head.error());
  return crypto::SHA256Hex(*head);
}

// Newlines in [from, to) of an open file.
Result<std::int64_t> CountLines(int fd, std::int64_t from, std::int64_t to) {
  std::int64_t n = 0;
  while (from < to) {
    auto chunk = ReadAt(fd, from, static_cast<std::size_t>(std::min<std::int64_t>(to - from, 64 << 10)));
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    n += std::count(chunk->begin(), chunk->end(), '\n');
    from += static_cast<std::int64_t>(chunk->size());
  }
  return n;
}

// The offset just past the first newline at or after off; nullopt when the
// file ends first.
Result<std::optional<std::int64_t>> AfterNextNewline(int fd, std::int64_t off) {
  for (;;) {
    auto chunk = ReadAt(fd, off, 64 << 10);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return std::optional<std::int64_t>();
    if (auto nl = chunk->find('\n'); nl != std::string::npos) {
      return std::optional<std::int64_t>(off + static_cast<std::int64_t>(nl) + 1);
    }
    off += static_cast<std::int64_t>(chunk->size());
  }
}

Status CopyFrom(int from, std::int64_t off, int to) {
  for (;;) {
    auto chunk = ReadAt(from, off, 256 << 10);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return {};
    std::size_t done = 0;
    while (done < chunk->size()) {
      const ssize_t w = ::write(to, chunk->data() + done, chunk->size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", errno));
      }
      done += static_cast<std::size_t>(w);
    }
    off += static_cast<std::int64_t>(chunk->size());
  }
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The head file's text: "<offset>\n<fingerprint>\n". A file that is absent,
// larger than 4096 bytes or does not parse means head 0.
std::pair<std::int64_t, std::string> ReadHeadFile(const std::string& path) {
  Fd fd(OpenRead(path));
  if (!fd.ok()) return {0, ""};
  auto text = ReadAt(fd.get(), 0, kSpoolHeadFileMax + 1);
  if (!text || text->size() > kSpoolHeadFileMax) return {0, ""};
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::string_view all = trim(*text);
  const auto nl = all.find('\n');
  const std::string_view num = trim(all.substr(0, nl));
  const std::string_view fp = nl == std::string_view::npos ? std::string_view() : trim(all.substr(nl + 1));
  std::int64_t n = 0;
  if (num.empty()) return {0, ""};
  for (char c : num) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return {0, ""};
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return {0, ""};
  return {n, std::string(fp)};
}

}  // namespace

Result<std::string> SpoolFingerprint(const std::string& path, std::int64_t n) {
  Fd fd(OpenRead(path));
  if (!fd.ok()) return Fail(ErrnoError("open", errno));
  return FingerprintFd(fd.get(), n);
}

Spool::Spool(SpoolOptions options) : opt_(std::move(options)) {
  if (opt_.batch_size == 0) opt_.batch_size = 1;
}

std::int64_t Spool::Cap() const { return opt_.cap > 0 ? opt_.cap : kSpoolDefaultCap; }

void Spool::ResetAll() {
  SetHead(0);
  read_pos_ = 0;
  pending_.clear();
  reread_through_ = 0;
  reread_fp_.clear();
}

void Spool::LoadHead(std::int64_t size) {
  if (!head_loaded_) {
    head_loaded_ = true;
    auto [n, fp] = ReadHeadFile(opt_.path + ".head");
    head_ = n;
    head_fp_ = n > 0 ? fp : "";
    read_pos_ = head_;
  }
  if (read_pos_ > size) {
    log::Warn("forwarder[{}]: spool head {} is beyond the {}-byte file; resetting to 0", opt_.lane, read_pos_,
              size);
    ResetAll();
    return;
  }
  if (head_ > 0) {
    auto fp = SpoolFingerprint(opt_.path, head_);
    if (!fp || *fp != head_fp_) {
      log::Warn(
          "forwarder[{}]: spool head {} belongs to a different file (fingerprint mismatch); resetting to 0 and "
          "re-delivering from the front",
          opt_.lane, head_);
      ResetAll();
    }
  }
}

void Spool::SetHead(std::int64_t n) {
  const std::string head_path = opt_.path + ".head";
  if (n > 0) {
    auto fp = SpoolFingerprint(opt_.path, n);
    if (!fp) {
      log::Warn("forwarder[{}]: cannot fingerprint spool for head {}: {}; resetting to 0", opt_.lane, n,
                fp.error().Text());
      n = 0;
    } else {
      head_ = n;
      head_fp_ = *fp;
      if (auto st = safewrite::WriteFileNoFollow(head_path, fmt::format("{}\n{}\n", n, *fp), 0600); !st) {
        log::Warn("forwarder[{}]: failed to persist spool head {}: {}", opt_.lane, n, st.error().Text());
      }
      return;
    }
  }
  head_ = 0;
  head_fp_.clear();
  if (::unlink(head_path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("forwarder[{}]: failed to remove spool head sidecar: {}", opt_.lane,
              ErrnoError("remove", errno).Text());
  }
}

std::optional<std::int64_t> Spool::Reread() {
  if (reread_through_ <= 0) return std::nullopt;
  auto fp = SpoolFingerprint(opt_.path, reread_through_);
  if (fp && *fp == reread_fp_) return reread_through_;
  reread_through_ = 0;
  reread_fp_.clear();
  return std::nullopt;
}

void Spool::ShiftReread(std::int64_t end, std::int64_t shift) {
  reread_through_ = 0;
  reread_fp_.clear();
  if (end <= shift) return;
  auto fp = SpoolFingerprint(opt_.path, end - shift);
  if (!fp) {
    log::Warn(
        "forwarder[{}]: cannot fingerprint the rewritten spool for its re-read window ({}); lines in it may be "
        "booked a second time",
        opt_.lane, fp.error().Text());
    return;
  }
  reread_through_ = end - shift;
  reread_fp_ = *fp;
}

void Spool::ShiftPositions(std::int64_t cut) {
  read_pos_ = std::max<std::int64_t>(0, read_pos_ - cut);
  for (Pending& p : pending_) p.end = std::max<std::int64_t>(0, p.end - cut);
}

std::uint64_t Spool::AddTicket(std::int64_t end, bool settled) {
  const std::uint64_t t = next_ticket_++;
  pending_.push_back(Pending{t, end, settled});
  return t;
}

bool Spool::IsExpired(const TovraEvent& e, const std::optional<std::chrono::system_clock::time_point>& now) const {
  if (!now || (e.timestamp.unix_seconds == 0 && e.timestamp.nanos == 0)) return false;
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(e.timestamp.unix_seconds));
  return *now - ts > std::chrono::duration_cast<std::chrono::system_clock::duration>(kIngestExpiryAge);
}

std::size_t Spool::Append(std::span<const TovraEvent> events) {
  std::vector<const TovraEvent*> v;
  v.reserve(events.size());
  for (const TovraEvent& e : events) v.push_back(&e);
  return Append(std::span<const TovraEvent* const>(v));
}

std::size_t Spool::Append(std::span<const TovraEvent* const> events) {
  if (events.empty()) return 0;
  const DropReasonTable& r = DropReasons();
  auto lose = [&](std::span<const TovraEvent* const> lost, const drops::Reason& why) {
    for (const TovraEvent* e : lost) drops::Record(why, e->action_type);
    return lost.size();
  };
  Fd fd(::open(opt_.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    log::Error("forwarder[{}]: failed to open overflow file, {} events lost: {}", opt_.lane, events.size(),
               ErrnoError("open", errno).Text());
    return lose(events, r.spool_append_failed);
  }
  // A last line without its newline (torn by a crash, or an oversized line
  // never ended) would swallow the next event: end it first. The broken line
  // is then booked once when the read back reaches it.
  bool need_newline = false;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    auto last = ReadAt(fd.get(), st.st_size - 1, 1);
    need_newline = last && last->size() == 1 && (*last)[0] != '\n';
  }
  std::size_t lost = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto line = EncodeTovraEvent(*events[i]);
    if (!line) {
      log::Error("forwarder[{}]: failed to marshal event for overflow: {}", opt_.lane, line.error().Text());
      lost += lose(events.subspan(i, 1), r.spool_marshal_failed);
      continue;
    }
    std::string bytes;
    bytes.reserve(line->size() + 2);
    if (need_newline) bytes.push_back('\n');
    bytes += *line;
    bytes.push_back('\n');
    if (auto w = WriteAll(fd.get(), bytes); !w) {
      log::Error("forwarder[{}]: failed to write to overflow file, {} events lost: {}", opt_.lane,
                 events.size() - i, w.error().Text());
      return lost + lose(events.subspan(i), r.spool_append_failed);
    }
    need_newline = false;
    ++written;
  }
  if (fd.Close() != 0) {
    log::Error("forwarder[{}]: closing the overflow file after spooling {} events: {} — those events may not "
               "have reached disk",
               opt_.lane, written, ErrnoError("close", errno).Text());
  }
  if (auto ct = CapTrim(); !ct) {
    ++cap_trim_failures_;
    log::Warn("forwarder[{}]: overflow cap trim failed, the spool is unchanged and nothing is booked: {}", opt_.lane,
              ct.error().Text());
  }
  return lost;
}

SpoolRead Spool::ReadBack(std::size_t room) {
  SpoolRead out;
  struct stat st{};
  if (::lstat(opt_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      head_loaded_ = true;
      if (pending_.empty()) ResetAll();
    }
    return out;
  }
  if (st.st_size == 0) {
    head_loaded_ = true;
    if (pending_.empty()) ResetAll();
    return out;
  }
  const std::int64_t size = st.st_size;
  LoadHead(size);
  if (read_pos_ >= size) return out;
  if (room == 0) return out;
  Fd fd(OpenRead(opt_.path));
  if (!fd.ok()) {
    log::Error("forwarder[{}]: failed to open overflow file for recovery: {}", opt_.lane,
               ErrnoError("open", errno).Text());
    return out;
  }
  const std::size_t limit = std::min(room, 2 * opt_.batch_size);
  const std::size_t max_lines = 8 * opt_.batch_size;
  const auto now = opt_.ingest_now ? opt_.ingest_now() : std::nullopt;
  const std::int64_t window = Reread().value_or(0);
  const DropReasonTable& r = DropReasons();

  std::int64_t pos = read_pos_;
  std::size_t lines = 0;
  std::size_t expired = 0;
  bool oversized = false;
  std::string buf;
  std::size_t at = 0;  // scan offset inside buf; buf starts at file offset pos - at
  bool eof = false;
  while (out.events.size() < limit && lines < max_lines) {
    std::size_t nl = buf.find('\n', at);
    while (nl == std::string::npos && !eof && buf.size() - at < kSpoolMaxLine) {
      buf.erase(0, at);
      at = 0;
      auto chunk = ReadAt(fd.get(), pos + static_cast<std::int64_t>(buf.size()), 64 << 10);
      if (!chunk) {
        log::Error("forwarder[{}]: overflow read stopped early ({})", opt_.lane, chunk.error().Text());
        eof = true;
        break;
      }
      if (chunk->empty()) eof = true;
      buf += *chunk;
      nl = buf.find('\n', at);
    }
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(buf).substr(at, nl - at);
      if (line.size() >= kSpoolMaxLine) {
        oversized = true;
        break;
      }
    } else if (buf.size() - at >= kSpoolMaxLine) {
      oversized = true;
      break;
    } else if (buf.size() > at) {
      line = std::string_view(buf).substr(at);  // a last line without its newline
    } else {
      break;
    }
    const bool in_window = pos < window;
    ++lines;
    if (!line.empty()) {
      auto ev = DecodeTovraEvent(line);
      if (!ev) {
        if (!in_window) {
          log::Error("forwarder[{}]: corrupt overflow line, skipping: {}", opt_.lane, ev.error().Text());
          drops::Record(r.spool_corrupt_line, "");
        }
      } else if (IsExpired(*ev, now)) {
        if (!in_window) {
          ++expired;
          drops::Record(r.spool_expired_before_send, ev->action_type);
        }
      } else {
        if (opt_.reapply) opt_.reapply(*ev);
        out.events.push_back(std::move(*ev));
      }
    }
    const std::size_t used = line.size() + 1;
    pos += static_cast<std::int64_t>(used);
    at += std::min(used, buf.size() - at);
    if (nl == std::string::npos) break;
  }
  if (expired > 0) {
    log::Warn(
        "forwarder[{}]: expired {} spooled events older than 167h44m29s by ingest's clock (ingest refuses events "
        "older than 168h0m0s); counted as overflow_spool/expired_before_send, never sent",
        opt_.lane, expired);
  }
  if (window > 0 && pos >= window) {
    reread_through_ = 0;
    reread_fp_.clear();
  }
  fd.Close();
  // A last line without its newline counts its missing newline as read; the
  // next append writes that newline, so the position stays inside the file.
  pos = std::min(pos, size);
  read_pos_ = pos;
  recovered_ += out.events.size();
  if (!out.events.empty()) {
    out.ticket = AddTicket(pos, false);
    log::Info("forwarder[{}]: recovered {} events from overflow file", opt_.lane, out.events.size());
  } else {
    AddTicket(pos, true);
  }
  if (oversized) {
    const std::int64_t a = pos;
    std::int64_t e = a;
    Fd rf(OpenRead(opt_.path));
    auto found = rf.ok() ? AfterNextNewline(rf.get(), a) : Result<std::optional<std::int64_t>>(Fail("open failed"));
    if (!found || !*found) {
      log::Error("forwarder[{}]: cannot locate end of oversized line: {}", opt_.lane,
                 found ? "no newline before the end of the file" : found.error().Text());
    } else {
      e = **found;
    }
    log::Error(
        "forwarder[{}]: overflow read stopped early (token too long) — skipping {} bytes (1 oversized event), "
        "preserving {} bytes of spool",
        opt_.lane, e - a, size - e);
    // A line never ended is met again by every read back; it is booked once.
    if (a >= window && oversize_booked_at_ != a) {
      drops::Record(r.spool_line_too_long, "");
      oversize_booked_at_ = a;
    }
    if (e > a) {
      read_pos_ = e;
      AddTicket(e, true);
    }
  }
  AdvanceSettled();
  return out;
}

void Spool::Settle(std::uint64_t ticket) {
  for (Pending& p : pending_) {
    if (p.ticket == ticket) {
      p.settled = true;
      AdvanceSettled();
      return;
    }
  }
}

void Spool::AdvanceSettled() {
  std::int64_t n = head_;
  bool moved = false;
  while (!pending_.empty() && pending_.front().settled) {
    n = std::max(n, pending_.front().end);
    pending_.pop_front();
    moved = true;
  }
  if (!moved || n <= head_) return;
  struct stat st{};
  if (::lstat(opt_.path.c_str(), &st) != 0) return;
  const std::int64_t size = st.st_size;
  if (n < size) {
    SetHead(n);
    Compact(size);
    return;
  }
  if (!pending_.empty()) {  // unsettled reads past the end cannot exist; keep the head short of the end
    SetHead(std::min(n, size));
    return;
  }
  if (::truncate(opt_.path.c_str(), 0) == 0) {
    SetHead(0);
    read_pos_ = 0;
    reread_through_ = 0;
    reread_fp_.clear();
  } else {
    log::Error("forwarder[{}]: failed to truncate overflow file: {}", opt_.lane, ErrnoError("truncate", errno).Text());
    SetHead(std::min(n, size));
  }
}

void Spool::Compact(std::int64_t size) {
  const std::int64_t compact_min = opt_.compact_min > 0 ? opt_.compact_min : kSpoolDefaultCompactMin;
  const std::int64_t old = head_;
  if (old < compact_min || 2 * old < size) return;
  const std::int64_t window = Reread().value_or(0);
  const std::string window_fp = reread_fp_;
  const std::string old_fp = head_fp_;
  const std::int64_t old_read = read_pos_;
  SetHead(0);
  const std::string trim = opt_.path + ".trim";
  auto run = [&]() -> Status {
    Fd in(OpenRead(opt_.path));
    if (!in.ok()) return Fail(ErrnoError("open", errno));
    Fd out(::open(trim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return Fail(ErrnoError("create the copy", errno));
    Status copied = CopyFrom(in.get(), old, out.get());
    if (copied && out.Close() != 0) copied = Fail(ErrnoError("close the copy", errno));
    if (!copied) {
      ::unlink(trim.c_str());
      return copied;
    }
    if (::rename(trim.c_str(), opt_.path.c_str()) != 0) {
      const int err = errno;
      ::unlink(trim.c_str());
      return Fail(ErrnoError("rename", err));
    }
    return {};
  };
  if (auto st = run(); !st) {
    // Unchanged file, head 0: the consumed lines come again, their losses
    // already booked.
    read_pos_ = 0;
    pending_.clear();
    const std::int64_t through = std::max({window, old, old_read});
    reread_through_ = through;
    if (through == window && window > 0) {
      reread_fp_ = window_fp;
    } else if (auto fp = SpoolFingerprint(opt_.path, through); fp) {
      reread_fp_ = *fp;
    } else {
      reread_fp_ = old_fp;
    }
    log::Error("forwarder[{}]: spool compaction failed (head {} of {} bytes): {}", opt_.lane, old, size,
               st.error().Text());
    return;
  }
  ShiftPositions(old);
  ShiftReread(window, old);
  log::Info("forwarder[{}]: compacted spool, dropped {} consumed bytes of {}", opt_.lane, old, size);
}

FrontChange Spool::ReplaceFront(const struct stat& read, const struct stat* leave, std::int64_t d,
                                const std::function<Status()>& change) {
  SetHead(0);
  const Status st = opt_.front_change_hook ? opt_.front_change_hook(change) : change();
  if (st) return FrontChange::kMade;
  front_err_ = st.error().Text();
  struct stat now{};
  if (::lstat(opt_.path.c_str(), &now) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      log::Error(
          "forwarder[{}]: the cap trim's change to the spool reported {}, and what is at {} cannot be read ({}): "
          "the outcome is unknown, so nothing is booked and the head stays 0",
          opt_.lane, st.error().Text(), opt_.path, ErrnoError("lstat", err).Text());
      return FrontChange::kUndetermined;
    }
    if (leave == nullptr) {
      log::Error(
          "forwarder[{}]: the cap trim's change to the spool reported {}, and the spool is what it was to leave: "
          "taking the change as made",
          opt_.lane, st.error().Text());
      return FrontChange::kMade;
    }
  } else if (SameFile(now, read)) {
    SetHead(d);
    return FrontChange::kNotMade;
  } else if (leave != nullptr && SameFile(now, *leave)) {
    log::Error(
        "forwarder[{}]: the cap trim's change to the spool reported {}, and the spool is what it was to leave: "
        "taking the change as made",
        opt_.lane, st.error().Text());
    return FrontChange::kMade;
  }
  log::Error(
      "forwarder[{}]: the cap trim's change to the spool reported {}, and {} is neither the file the trim read nor "
      "what the change was to leave (stat: {}): reading the spool from its front",
      opt_.lane, st.error().Text(), opt_.path, "changed");
  return FrontChange::kReplaced;
}

Status Spool::CapTrim() {
  const std::int64_t cap = Cap();
  struct stat st{};
  if (::lstat(opt_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("cap check stat", errno));
  }
  if (st.st_size <= cap) return {};
  LoadHead(st.st_size);
  const std::int64_t d = head_;
  Fd fd(OpenRead(opt_.path));
  if (!fd.ok()) return Fail(ErrnoError("open", errno));
  struct stat read{};
  if (::fstat(fd.get(), &read) != 0) return Fail(ErrnoError("stat the open spool", errno));
  const std::int64_t size = read.st_size;
  const std::int64_t start = size - cap;
  std::int64_t cut = start;
  auto before = ReadAt(fd.get(), start - 1, 1);
  if (!before) return Fail(Wrap(before.error(), "newline scan"));
  if (before->empty() || (*before)[0] != '\n') {
    auto next = AfterNextNewline(fd.get(), start);
    if (!next) return Fail(Wrap(next.error(), "newline scan"));
    if (!*next) {
      // Everything past the cut start is one torn line: the spool goes.
      const FrontChange out = ReplaceFront(read, nullptr, d, [this]() -> Status {
        if (::unlink(opt_.path.c_str()) != 0) return Fail(ErrnoError("remove", errno));
        return {};
      });
      if (out == FrontChange::kNotMade) return Fail("remove the spool, all torn line past the cut: " + front_err_);
      read_pos_ = 0;
      pending_.clear();
      reread_through_ = 0;
      reread_fp_.clear();
      if (out == FrontChange::kUndetermined) {
        return Fail("remove the spool, all torn line past the cut, and then it could not be judged: " + front_err_);
      }
      return {};
    }
    cut = **next;
  }
  const std::int64_t window = Reread().value_or(0);
  // Lines before w are in memory, delivered or booked already.
  const std::int64_t w = std::max({d, read_pos_, window});
  std::int64_t lost_lines = 0;
  if (w < cut) {
    auto n = CountLines(fd.get(), w, cut);
    if (!n) return Fail(Wrap(n.error(), "count"));
    lost_lines = *n;
  }
  std::string temp = DirOf(opt_.path) + "/overflow-trim-XXXXXX.tmp";
  Fd out(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (!out.ok()) return Fail(ErrnoError("temp file", errno));
  ::fchmod(out.get(), 0600);
  if (auto c = CopyFrom(fd.get(), cut, out.get()); !c) {
    ::unlink(temp.c_str());
    return Fail(Wrap(c.error(), "copy"));
  }
  struct stat leave{};
  if (::fstat(out.get(), &leave) != 0) {
    ::unlink(temp.c_str());
    return Fail(ErrnoError("stat the temp", errno));
  }
  if (out.Close() != 0) {
    ::unlink(temp.c_str());
    return Fail(ErrnoError("close", errno));
  }
  // The spool stays open through the change, so its inode cannot be reused
  // by a file put in its place, which would then pass for the one read.
  bool change_failed = false;
  const FrontChange outcome = ReplaceFront(read, &leave, d, [&]() -> Status {
    if (::rename(temp.c_str(), opt_.path.c_str()) != 0) {
      change_failed = true;
      return Fail(ErrnoError("rename", errno));
    }
    return {};
  });
  std::int64_t replaced_lost = 0;
  if (outcome == FrontChange::kReplaced) {
    Fd t(OpenRead(temp));
    if (t.ok()) {
      struct stat ts{};
      if (::fstat(t.get(), &ts) == 0) {
        replaced_lost = CountLines(t.get(), std::max<std::int64_t>(0, w - cut), ts.st_size).value_or(0);
      }
    }
  }
  if (change_failed || outcome != FrontChange::kMade) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      log::Warn("forwarder[{}]: removing the trim temp {}: {} (the next start's sweep reclaims it)", opt_.lane, temp,
                ErrnoError("remove", errno).Text());
    }
  }
  const DropReasonTable& r = DropReasons();
  auto book_cap = [&] {
    if (lost_lines <= 0) return;
    drops::RecordN(r.spool_cap_trim_exceeded, "", static_cast<std::uint64_t>(lost_lines));
    log::Warn("forwarder[{}]: overflow cap trim discarded {} unrecovered events ({} bytes)", opt_.lane, lost_lines,
              cut - w);
  };
  switch (outcome) {
    case FrontChange::kNotMade:
      return Fail("rename: " + front_err_);
    case FrontChange::kMade:
      SetHead(std::max<std::int64_t>(0, d - cut));
      ShiftPositions(cut);
      ShiftReread(window, cut);
      book_cap();
      log::Warn("forwarder[{}]: overflow file exceeded cap ({} bytes), trimmed oldest events", opt_.lane, cap);
      return {};
    case FrontChange::kReplaced:
      read_pos_ = 0;
      pending_.clear();
      reread_through_ = 0;
      reread_fp_.clear();
      book_cap();
      if (replaced_lost > 0) {
        drops::RecordN(r.spool_replaced_during_cap_trim, "", static_cast<std::uint64_t>(replaced_lost));
        log::Error(
            "forwarder[{}]: the spool was replaced or removed outside this lane during a cap trim; {} unread events "
            "the trim had kept were in its copy alone and are gone with it (overflow_spool/replaced_during_cap_trim)",
            opt_.lane, replaced_lost);
      }
      return {};
    case FrontChange::kUndetermined:
      read_pos_ = 0;
      pending_.clear();
      reread_through_ = 0;
      reread_fp_.clear();
      return Fail("rename, and then the spool could not be judged: " + front_err_);
  }
  return {};
}

void Spool::MigrateLegacy(const std::string& dir) {
  const std::string legacy = dir + "/" + std::string(kLegacySpool);
  const std::string bulk = dir + "/" + std::string(kBulkSpool);
  struct stat st{};
  if (::lstat(legacy.c_str(), &st) != 0) return;
  if (st.st_size == 0) {
    ::unlink(legacy.c_str());
    return;
  }
  struct stat bs{};
  if (::lstat(bulk.c_str(), &bs) != 0) {
    if (::rename(legacy.c_str(), bulk.c_str()) != 0) {
      log::Warn("forwarder: failed to migrate legacy overflow: {}", ErrnoError("rename", errno).Text());
    }
    return;
  }
  Fd in(OpenRead(legacy));
  struct stat is{};
  Status merged = {};
  if (!in.ok() || ::fstat(in.get(), &is) != 0 || !S_ISREG(is.st_mode)) {
    merged = Fail(ErrnoError("open the legacy spool", errno));
  } else {
    Fd out(::open(bulk.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    merged = out.ok() ? CopyFrom(in.get(), 0, out.get()) : Fail(ErrnoError("open the bulk spool", errno));
    if (merged && out.Close() != 0) merged = Fail(ErrnoError("close", errno));
  }
  if (!merged) {
    log::Warn("forwarder: failed to merge legacy overflow into bulk: {}", merged.error().Text());
    return;
  }
  ::unlink(legacy.c_str());
}

void Spool::SweepStaleTrimTemps(const std::string& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Warn("forwarder: could not scan {} for stale trim temps: {}", dir, ErrnoError("open", errno).Text());
    return;
  }
  std::int64_t bytes = 0;
  int removed = 0;
  const std::string hot_trim = std::string(kHotSpool) + ".trim";
  const std::string bulk_trim = std::string(kBulkSpool) + ".trim";
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    const bool candidate = name == hot_trim || name == bulk_trim ||
                           (name.starts_with("overflow-trim-") && name.ends_with(".tmp"));
    if (!candidate) continue;
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime < std::chrono::hours(1)) continue;
    if (::unlink(path.c_str()) != 0) {
      log::Warn("forwarder: stale trim temp {} ({} bytes) could not be removed: {}", path,
                static_cast<std::int64_t>(st.st_size), ErrnoError("remove", errno).Text());
      continue;
    }
    log::Warn("forwarder: removed stale trim temp {} ({} bytes, last modified {}) — left behind by a daemon killed "
              "mid-trim",
              path, static_cast<std::int64_t>(st.st_size), textfmt::FormatRFC3339(mtime));
    bytes += st.st_size;
    ++removed;
  }
  ::closedir(d);
  if (removed > 0) log::Warn("forwarder: reclaimed {} bytes from {} stale trim temp file(s)", bytes, removed);
}

}  // namespace tovra::cloud
