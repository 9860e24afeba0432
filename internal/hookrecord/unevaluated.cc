#include "internal/hookrecord/unevaluated.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "internal/audit/queries.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookspool/heartbeat.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::hookrecord {
namespace {

constexpr std::string_view kDrainType = "HOOK_UNEVALUATED_DRAINED";
// Spool files held by another account than their name's, named per pass.
constexpr std::size_t kForeignLinesPerPass = 8;

struct ReasonText {
  std::string_view reason, label, meaning, cause;
};

const std::array<ReasonText, 3>& ReasonTexts() {
  static const std::array<ReasonText, 3> t = {{
      {"dead_socket", "daemon unreachable",
       "the hook could not connect to or write the daemon's socket / pipe. On Windows a missing and a squatted pipe "
       "are indistinguishable to the hook and both land here",
       "socket absent, refused or not accepting writes: daemon down, wedged, or not reachable by this user; on "
       "Windows, also a pipe another process holds"},
      {"expiry", "verdict expired", "", "verdict late, or the daemon never answered"},
      {"refused_frame", "frame refused",
       "the frame could not be formed inside the cap, or the daemon closed / answered with bytes the hook could not "
       "read as a verdict",
       "frame unshippable, or a reply that was not a verdict"},
  }};
  return t;
}

std::string Meaning(const ReasonText& r) {
  if (r.reason == "expiry") {
    return "the frame was written but no verdict arrived inside the hook's verdictTimeout (" +
           textfmt::FormatDuration(kHookVerdictTimeout) + "); the hook allowed without one";
  }
  return std::string(r.meaning);
}

std::map<std::string, std::uint64_t> ZeroReasons() {
  std::map<std::string, std::uint64_t> m;
  for (std::string_view r : kUnevaluatedReasons) m[std::string(r)] = 0;
  return m;
}

std::uint64_t At(const std::map<std::string, std::uint64_t>& m, std::string_view k) {
  auto it = m.find(std::string(k));
  return it == m.end() ? 0 : it->second;
}

std::string Seconds(SysTime t) { return textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); }

void WriteReasons(json::Writer& w, const std::map<std::string, std::uint64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.UintField(k, v);
  w.EndObject();
}

std::string Finish(json::Writer& w) {
  Result<std::string> t = w.Finish();
  return t ? *t : std::string();
}

}  // namespace

std::string_view HookUnevaluatedLabel(std::string_view reason) {
  for (const ReasonText& r : ReasonTexts()) {
    if (r.reason == reason) return r.label;
  }
  return reason;
}

std::string HookUnevaluatedGlossary(std::string_view reason) {
  for (const ReasonText& r : ReasonTexts()) {
    if (r.reason == reason) return Meaning(r) + " \u2014 " + std::string(r.cause);
  }
  return "";
}

std::string MarshalHookUnevaluated(const HookUnevaluatedHealth& h) {
  json::Writer w;
  w.BeginObject();
  w.Key("by_reason");
  WriteReasons(w, h.by_reason);
  w.UintField("total", h.total);
  w.StringField("since", h.since, json::Omit::kEmpty);
  w.StringField("last", h.last, json::Omit::kEmpty);
  w.UintField("episodes", h.episodes);
  w.UintField("malformed", h.malformed);
  w.Key("daemon_gap_seconds");
  if (h.daemon_gap_seconds) {
    w.Int(*h.daemon_gap_seconds);
  } else {
    w.Null();
  }
  w.StringField("spool_dir", h.spool_dir, json::Omit::kEmpty);
  w.EndObject();
  return Finish(w);
}

Result<HookUnevaluatedHealth> ParseHookUnevaluated(const json::Value& v) {
  HookUnevaluatedHealth h;
  std::optional<std::int64_t> gap;
  json::Fields f("statusHookUnevaluated");
  f.Int("total", &h.total)
      .String("since", &h.since)
      .String("last", &h.last)
      .Int("episodes", &h.episodes)
      .Int("malformed", &h.malformed)
      .String("spool_dir", &h.spool_dir);
  if (auto st = f.Decode(v); !st) return Fail(st.error());
  if (std::optional<json::Value> g = v.Find("daemon_gap_seconds"); g && !g->IsNull()) {
    Result<std::int64_t> n = g->Int64();
    if (!n) return Fail(n.error());
    h.daemon_gap_seconds = *n;
  }
  if (std::optional<json::Value> br = v.Find("by_reason"); br && br->IsObject()) {
    for (const json::Member& m : br->Members()) {
      Result<std::uint64_t> n = m.value.Uint64();
      if (!n) return Fail(n.error());
      h.by_reason[std::string(m.key)] = *n;
    }
  }
  return h;
}

void UnevaluatedTally::InitLocked() {
  if (by_reason_.empty()) by_reason_ = ZeroReasons();
}

bool UnevaluatedTally::Add(const hookspool::Summary& s) {
  std::lock_guard lk(mu_);
  InitLocked();
  malformed_ += s.unreadable;
  std::uint64_t rows = 0;
  for (std::string_view r : kUnevaluatedReasons) rows += At(s.by_reason, r);
  if (rows == 0 && s.unreadable == 0) return false;
  for (std::string_view r : kUnevaluatedReasons) by_reason_[std::string(r)] += At(s.by_reason, r);
  total_ += rows;
  ++episodes_;
  if (s.first && (!first_ || *first_ > *s.first)) first_ = s.first;
  if (s.last && (!last_ || *s.last > *last_)) last_ = s.last;
  return rows > 0;
}

HookUnevaluatedHealth UnevaluatedTally::Snapshot() const {
  std::lock_guard lk(mu_);
  HookUnevaluatedHealth h;
  h.by_reason = by_reason_.empty() ? ZeroReasons() : by_reason_;
  h.total = total_;
  h.episodes = episodes_;
  h.malformed = malformed_;
  h.spool_dir = spool_dir_;
  if (first_) h.since = Seconds(*first_);
  if (last_) h.last = Seconds(*last_);
  if (gap_known_) h.daemon_gap_seconds = gap_;
  return h;
}

void UnevaluatedTally::SetSpoolDir(std::string dir) {
  std::lock_guard lk(mu_);
  spool_dir_ = std::move(dir);
}

std::string UnevaluatedTally::SpoolDir() const {
  std::lock_guard lk(mu_);
  return spool_dir_;
}

void UnevaluatedTally::SetGap(std::int64_t seconds) {
  std::lock_guard lk(mu_);
  gap_ = seconds;
  gap_known_ = true;
}

UnevaluatedDrain::UnevaluatedDrain(UnevaluatedDrainOptions o) : o_(std::move(o)) {}

void UnevaluatedDrain::Start(SysTime now) {
  const std::string dir = hookspool::Dir();
  tally_.SetSpoolDir(dir);
  // Measured before the stamp is renewed: the time since the previous
  // daemon's last stamp.
  if (!o_.data_dir.empty()) {
    if (std::optional<std::int64_t> gap = hookspool::GapSeconds(o_.data_dir, now)) tally_.SetGap(*gap);
  }
  TouchStamp(now);
  if (Status st = hookspool::EnsureDir(dir); !st) {
    log::Warn("hook unevaluated: spool dir {} not ready: {} \u2014 the hook's fail-open allows will go uncounted", dir,
              st.error().Text());
  }
  Drain(now, true);
}

void UnevaluatedDrain::Tick() {
  const SysTime now = std::chrono::system_clock::now();
  TouchStamp(now);
  Drain(now, false);
}

void UnevaluatedDrain::TouchStamp(SysTime now) {
  if (o_.data_dir.empty()) return;
  if (Status st = hookspool::TouchHeartbeat(o_.data_dir, now); !st) {
    hooklog::Throttled("hook unevaluated: heartbeat stamp not written: {}", st.error().Text());
  }
}

void UnevaluatedDrain::Drain(SysTime now, bool startup) {
  std::string dir = tally_.SpoolDir();
  if (dir.empty()) dir = hookspool::Dir();
  hookspool::SpoolRead read = hookspool::Drain(dir);
  if (read.err) {
    hooklog::Throttled("hook unevaluated: spool {} not read: {}", dir, read.err->Text());
    return;
  }
  const hookspool::Summary& s = read.summary;
  ReportForeign(s.foreign);
  if (!tally_.Add(s)) return;
  const HookUnevaluatedHealth snap = tally_.Snapshot();
  audit::HookUnevaluatedEvent row;
  row.type = std::string(kDrainType);
  row.by_reason = ZeroReasons();
  std::uint64_t rows = 0;
  for (std::string_view r : kUnevaluatedReasons) {
    (*row.by_reason)[std::string(r)] = At(s.by_reason, r);
    rows += At(s.by_reason, r);
  }
  row.rows = s.rows;
  row.malformed = s.unreadable;
  if (s.first) row.first = Seconds(*s.first);
  if (s.last) row.last = Seconds(*s.last);
  row.startup = startup;
  if (startup) row.daemon_gap_seconds = snap.daemon_gap_seconds;
  row.at = now;
  WriteRow(row);
  log::Warn("hook unevaluated: {} tool call(s) ran without a verdict {} \u2014 {}, first {}; the hook allowed each one",
            rows,
            startup ? "before this daemon started (restart or crash window)" : "while this daemon was running",
            HookUnevaluatedLogReasons(*row.by_reason), row.first);
}

void UnevaluatedDrain::ReportForeign(const std::vector<hookspool::ForeignFile>& found) {
  std::lock_guard lk(foreign_mu_);
  std::vector<hookspool::ForeignFile> named;
  std::size_t lines = 0, unnamed = 0;
  for (const hookspool::ForeignFile& f : found) {
    if (std::ranges::find(foreign_named_, f) != foreign_named_.end()) {
      named.push_back(f);
      continue;
    }
    // A folder full of such files names a few per pass, the rest later.
    if (lines == kForeignLinesPerPass) {
      ++unnamed;
      continue;
    }
    ++lines;
    named.push_back(f);
    const std::string account = hookspool::AccountName(f.owner);
    log::Warn(
        "hook unevaluated: spool file {} is owned by uid {}{}, not by the account its name is for; its rows are not "
        "counted (that account's hook writes to a fresh file of its own)",
        f.path, f.owner, account.empty() ? std::string() : " (" + account + ")");
  }
  if (unnamed > 0) {
    log::Warn("hook unevaluated: {} more spool file(s) owned by another account than their name's; named in later "
              "passes",
              unnamed);
  }
  foreign_named_ = std::move(named);
}

void UnevaluatedDrain::WriteRow(const audit::HookUnevaluatedEvent& row) {
  Result<audit::Entry> entry = audit::HookUnevaluatedEntry(row);
  if (!entry) {
    hooklog::Throttled("hook unevaluated: audit row not written: {}", entry.error().Text());
    return;
  }
  std::shared_ptr<audit::DB> db = o_.audit_db ? o_.audit_db() : nullptr;
  if (!db) {
    hooklog::Throttled("hook unevaluated: audit row not written: the local audit DB is not open");
    return;
  }
  auto e = std::make_shared<audit::Entry>(std::move(*entry));
  if (Status st = db->InsertAtomic([e](std::string_view) -> Result<audit::Entry> { return *e; }); !st) {
    hooklog::Throttled("hook unevaluated: audit row not written: {}", st.error().Text());
  }
}

std::string HookUnevaluatedLogReasons(const std::map<std::string, std::uint64_t>& by_reason) {
  std::string out;
  for (std::string_view r : kUnevaluatedReasons) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", r, At(by_reason, r));
  }
  return out;
}

std::string HookUnevaluatedLine(const std::map<std::string, std::uint64_t>& by_reason, std::uint64_t total,
                                std::string_view since) {
  std::string since_part;
  if (Result<SysTime> t = textfmt::ParseRFC3339(since); t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
    std::tm local{};
    localtime_r(&tt, &local);
    since_part = fmt::format(" since {:02d}:{:02d}", local.tm_hour, local.tm_min);
  }
  std::string reasons;
  for (std::string_view r : kUnevaluatedReasons) {
    if (!reasons.empty()) reasons += ", ";
    reasons += fmt::format("{}: {}", HookUnevaluatedLabel(r), At(by_reason, r));
  }
  return fmt::format("Unevaluated: {} tool call(s){} ({})", total, since_part, reasons);
}

void PrintHookUnevaluatedGlossary(std::ostream& out, std::uint64_t total) {
  if (total == 0) return;
  for (std::string_view r : kUnevaluatedReasons) {
    out << fmt::format("      {} = {}\n", HookUnevaluatedLabel(r), HookUnevaluatedGlossary(r));
  }
}

void PrintHookUnevaluated(std::ostream& out, const HookUnevaluatedHealth& b) {
  out << "  Hook Unevaluated (agent hook let these through without a verdict)\n";
  out << fmt::format("    {}\n", HookUnevaluatedLine(b.by_reason, b.total, b.since));
  PrintHookUnevaluatedGlossary(out, b.total);
  if (b.total != 0) {
    out << fmt::format(
        "    Each ran unevaluated and was allowed; the spool count is a lower bound ({} episode(s), {} unreadable "
        "line(s)).\n",
        b.episodes, b.malformed);
  }
  if (b.daemon_gap_seconds) {
    out << fmt::format(
        "    Daemon gap:  {}s during restart \u2014 the daemon's own silence before this start, from its heartbeat "
        "stamp (authoritative)\n",
        *b.daemon_gap_seconds);
  } else {
    out << "    Daemon gap:  unknown (no heartbeat stamp before this start)\n";
  }
  out << "\n";
}

void PrintHookUnevaluatedOffline(std::ostream& out, std::string_view data_dir, SysTime now) {
  hookspool::SpoolRead read = hookspool::Read(hookspool::Dir());
  if (read.err) {
    out << fmt::format("  Hook Unevaluated: spool not readable ({})\n\n", read.err->Text());
    return;
  }
  const hookspool::Summary& s = read.summary;
  std::uint64_t total = 0;
  for (std::string_view r : kUnevaluatedReasons) total += At(s.by_reason, r);
  out << "  Hook Unevaluated (daemon not running \u2014 the agent hook is ALLOWING every call unevaluated)\n";
  out << fmt::format("    {}\n", HookUnevaluatedLine(s.by_reason, total, s.first ? Seconds(*s.first) : ""));
  PrintHookUnevaluatedGlossary(out, total);
  out << fmt::format("    From the local spool, not yet drained by the daemon: a lower bound ({} unreadable line(s)).\n",
                     s.unreadable);
  if (std::optional<std::int64_t> gap = hookspool::GapSeconds(data_dir, now)) {
    out << fmt::format("    Daemon gap:  {}s since the daemon's last heartbeat stamp (authoritative)\n", *gap);
  } else {
    out << "    Daemon gap:  unknown (no heartbeat stamp in the data dir)\n";
  }
  out << "\n";
}

std::string MarshalReportUnevaluated(const ReportUnevaluatedOut& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("by_reason");
  WriteReasons(w, r.by_reason);
  w.UintField("total", r.total);
  w.UintField("episodes", r.episodes);
  w.StringField("first", r.first, json::Omit::kEmpty);
  w.StringField("last", r.last, json::Omit::kEmpty);
  w.EndObject();
  return Finish(w);
}

std::pair<std::optional<ReportUnevaluatedOut>, std::vector<std::string>> ReportUnevaluated(audit::DB& db,
                                                                                           SysTime since) {
  ReportUnevaluatedOut out;
  out.by_reason = ZeroReasons();
  audit::RangeOpts opts;
  opts.server_name = "hook_unevaluated";
  opts.since = textfmt::FormatRFC3339Fixed(since, 9);
  audit::StreamOutcome so = audit::StreamRangeNewest(db, opts, [&out](const audit::Entry& e) -> Result<bool> {
    if (!e.arguments_json) return true;
    auto doc = json::Parse(*e.arguments_json);
    if (!doc || !doc->Root().IsObject()) return true;
    json::Value root = doc->Root();
    std::map<std::string, std::uint64_t> reasons;
    std::string first, last;
    json::Fields f("HookUnevaluatedEvent");
    f.String("first", &first).String("last", &last);
    if (!f.Decode(root)) return true;
    if (std::optional<json::Value> br = root.Find("by_reason"); br && !br->IsNull()) {
      if (!br->IsObject()) return true;
      for (const json::Member& m : br->Members()) {
        Result<std::uint64_t> n = m.value.Uint64();
        if (!n) return true;
        reasons[std::string(m.key)] = *n;
      }
    }
    ++out.episodes;
    for (std::string_view r : kUnevaluatedReasons) {
      const std::uint64_t n = At(reasons, r);
      out.by_reason[std::string(r)] += n;
      out.total += n;
    }
    if (!first.empty() && (out.first.empty() || first < out.first)) out.first = first;
    if (!last.empty() && last > out.last) out.last = last;
    return true;
  });
  if (!so.status) {
    return {std::nullopt, {"the hook-unevaluated audit rows could not be read: the unevaluated line is omitted"}};
  }
  return {out, {}};
}

void PrintReportUnevaluated(std::ostream& out, const ReportUnevaluatedOut& r) {
  std::string reasons;
  for (std::string_view k : kUnevaluatedReasons) {
    if (!reasons.empty()) reasons += ", ";
    reasons += fmt::format("{} {}", HookUnevaluatedLabel(k), At(r.by_reason, k));
  }
  out << fmt::format("unevaluated: {} command(s) ran unevaluated{}, reasons: {} ({} episode(s); the hook allowed each)\n",
                     r.total, r.first.empty() ? std::string() : " since " + r.first, reasons, r.episodes);
}

}  // namespace tovra::hookrecord
