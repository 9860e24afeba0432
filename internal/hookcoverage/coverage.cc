#include "internal/hookcoverage/coverage.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/audit/builders.h"
#include "internal/harness/registry.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hooklistener/validate.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::hookcoverage {
namespace {

constexpr std::string_view kOpened = "HOOK_COVERAGE_GAP_OPENED";
constexpr std::string_view kClosed = "HOOK_COVERAGE_GAP_CLOSED";

const RE2& ClaudeMatcher() {
  static const RE2 re{std::string(kClaudeHookMatcher)};
  return re;
}

bool DefaultEditorHost(std::string_view platform) {
  const harness::Harness* h = harness::ByPlatform(platform);
  return h != nullptr && h->IsHost();
}

// UTC RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string OpenedAtText(Time t) { return textfmt::FormatRFC3339Nano(t); }

}  // namespace

bool ClaudeHookCoverageJudges(std::string_view tool) {
  static const std::vector<std::string_view> judged = {"Bash", "Edit", "Write", "MultiEdit", "NotebookEdit"};
  const bool listed = std::find(judged.begin(), judged.end(), tool) != judged.end() || tool.starts_with("mcp__");
  return listed && RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), ClaudeMatcher());
}

bool ClaudeHookInstalled(bool drop_in_delivered, const std::vector<std::string>& profile_states) {
  if (drop_in_delivered) return true;
  return std::any_of(profile_states.begin(), profile_states.end(),
                     [](const std::string& s) { return s == "covered" || s == "partial"; });
}

bool ClaudeHookInstalledOnHost(ClaudeInstallProbe* probe) {
  if (probe == nullptr) return false;
  // A delivered drop-in answers alone; the profiles are read only without it.
  if (probe->ManagedDropInDelivered()) return true;
  return ClaudeHookInstalled(false, probe->ProfileHookStates());
}

std::map<std::string, Platform, std::less<>> ClaudeCoveragePlatforms(std::shared_ptr<ClaudeInstallProbe> probe) {
  std::map<std::string, Platform, std::less<>> t;
  t["claude-code"] = Platform{ClaudeHookCoverageJudges, [probe] { return ClaudeHookInstalledOnHost(probe.get()); }};
  return t;
}

std::vector<std::string> SafeTools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const std::string& t : tools) {
    std::string safe = hooklog::LogSafe(t);
    // Cut at a code point boundary: the 129th rune starts where we stop.
    std::size_t at = 0, runes = 0;
    while (at < safe.size() && runes < kSafeToolMax) {
      at += std::max<std::size_t>(1, textfmt::DecodeRune(std::string_view(safe).substr(at)).size);
      ++runes;
    }
    safe.resize(std::min(at, safe.size()));
    out.push_back(std::move(safe));
  }
  return out;
}

std::string ToolsLabel(const std::vector<std::string>& tools) {
  std::string out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += tools[i];
  }
  return out;
}

Coverage::Coverage(CoverageOptions o) : o_(std::move(o)), m_(o_.clock) {
  if (o_.platforms.empty()) o_.platforms = ClaudeCoveragePlatforms(nullptr);
  if (!o_.is_editor_host) o_.is_editor_host = DefaultEditorHost;
  for (const auto& [name, row] : o_.platforms) names_.push_back(name);
}

std::string Coverage::WirePlatform(const WireToolCall& ev) const {
  if (ev.process_pid > 0 && o_.session_platform_of_pid) {
    if (std::optional<std::string> p = o_.session_platform_of_pid(ev.process_pid);
        p && !p->empty() && *p != "unknown" && !o_.is_editor_host(*p)) {
      return *p;
    }
  }
  return ev.platform;
}

bool Coverage::Installed(std::string_view platform) const {
  auto it = o_.platforms.find(platform);
  if (it == o_.platforms.end() || !it->second.installed) return false;
  return it->second.installed();
}

void Coverage::RefreshInstalled(Time now) {
  for (const std::string& name : names_) {
    {
      std::lock_guard lk(m_.mu());
      if (auto s = m_.seen.find(name); s != m_.seen.end() && s->second) continue;
      if (auto i = m_.installed.find(name); i != m_.installed.end() && now - i->second.at < kInstalledRecheck &&
                                              i->second.at != Time{}) {
        continue;
      }
    }
    const bool ok = Installed(name);
    std::lock_guard lk(m_.mu());
    m_.installed[name] = InstalledCheck{ok, now};
  }
}

void Coverage::ObserveWire(std::string_view session_key, const WireToolCall& ev) {
  if (!ev.from_response || session_key.empty() || ev.tool_name.empty()) return;
  const std::string platform = WirePlatform(ev);
  auto row = o_.platforms.find(platform);
  if (row == o_.platforms.end()) return;
  const Time now = m_.Clock();
  const Time seen = (ev.timestamp == Time{} || ev.timestamp > now) ? now : ev.timestamp;
  RefreshInstalled(now);
  std::vector<GapEvent> events;
  {
    std::lock_guard lk(m_.mu());
    m_.ObserveWireLocked(row->second.judges, platform, session_key, textfmt::TrimSpace(ev.event_id), ev.tool_name,
                         seen, now);
    events = m_.TakeOutboxLocked();
  }
  EmitEvents(events);
}

void Coverage::ObserveFrame(const std::optional<std::string>& sender_session_id, const hookwire::Event& frame) {
  const bool covered = o_.platforms.contains(frame.platform);
  const bool credits = frame.phase != "post" && !hooklistener::IsNarrativeToolName(frame.tool_name);
  if (!covered && !credits) return;
  std::string key;
  if (credits) {
    const std::string& id = sender_session_id ? *sender_session_id : frame.session_id;
    if (!id.empty() && o_.cloud_session_uuid) key = o_.cloud_session_uuid(id);
  }
  const Time now = m_.Clock();
  std::lock_guard lk(m_.mu());
  m_.ObserveFrameLocked(frame.platform, covered, key, textfmt::TrimSpace(frame.tool_use_id), credits,
                        frame.tool_name, now);
}

void Coverage::Sweep() {
  const Time now = m_.Clock();
  RefreshInstalled(now);
  std::vector<GapEvent> events;
  {
    std::lock_guard lk(m_.mu());
    m_.SweepAllLocked(now);
    events = m_.TakeOutboxLocked();
  }
  EmitEvents(events);
}

void Coverage::EmitEvents(const std::vector<GapEvent>& events) {
  for (const GapEvent& ev : events) {
    const std::vector<std::string> tools = SafeTools(ev.tools);
    const std::string label = ToolsLabel(tools);
    const std::string platform = hooklog::LogSafe(ev.platform);
    audit::HookCoverageEvent row;
    row.type = std::string(ev.closed ? kClosed : kOpened);
    row.at = ev.at;
    row.session_id = ev.session;
    row.platform = ev.platform;
    row.uncovered_calls = ev.calls;
    row.tools = tools;
    if (ev.closed) {
      const auto d = ev.at - ev.opened_at;
      const auto rounded = std::chrono::round<std::chrono::seconds>(d);
      log::Info(
          "hook coverage restored: platform={} session={} \u2014 hook frames resumed after {}; {} tool call(s) ran "
          "uncovered during the gap (tools={})",
          platform, ev.session, textfmt::FormatDuration(rounded), ev.calls, label);
      row.opened_at = OpenedAtText(ev.opened_at);
      row.duration_seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    } else {
      if (ev.warn) {
        log::Warn(
            "hook coverage gap: {} tool call(s) seen on the wire with no hook frame within {} (tools={}) platform={} "
            "session={} \u2014 the hook lane is not covering this session, so no policy decision is made for its "
            "tool calls",
            ev.calls, textfmt::FormatDuration(kJudgeWindow), label, platform, ev.session);
      }
      row.window_seconds = kJudgeWindow.count();
    }
    WriteRow(row);
  }
}

void Coverage::WriteRow(const audit::HookCoverageEvent& row) {
  Result<audit::Entry> entry = audit::HookCoverageEntry(row);
  if (!entry) {
    m_.rows_unwritten.fetch_add(1, std::memory_order_relaxed);
    hooklog::Throttled("hook coverage: audit {} not written: {}", row.type, entry.error().Text());
    return;
  }
  std::shared_ptr<audit::DB> db = o_.audit_db ? o_.audit_db() : nullptr;
  if (!db) {
    m_.rows_unwritten.fetch_add(1, std::memory_order_relaxed);
    hooklog::Throttled("hook coverage: audit {} not written: the local audit DB is not open", row.type);
    return;
  }
  auto e = std::make_shared<audit::Entry>(std::move(*entry));
  if (auto st = db->InsertAtomic([e](std::string_view) -> Result<audit::Entry> { return *e; }); !st) {
    m_.rows_unwritten.fetch_add(1, std::memory_order_relaxed);
    hooklog::Throttled("hook coverage: audit {} not written: {}", row.type, st.error().Text());
  }
}

HookCoverageHealth Coverage::Health() const {
  HookCoverageHealth h;
  std::lock_guard lk(m_.mu());
  h.platforms = names_;
  h.sessions_uncovered = m_.t.gaps;
  h.open_gaps = m_.open_gaps;
  h.gaps_recovered = m_.t.recovered;
  h.calls_uncovered = m_.t.uncovered;
  h.calls_covered = m_.t.covered;
  h.calls_unmatched = m_.t.unmatched;
  h.calls_late = m_.t.late;
  h.calls_not_expected = m_.t.not_expected;
  h.calls_evicted = m_.t.evicted;
  h.audit_rows_unwritten = m_.rows_unwritten.load(std::memory_order_relaxed);
  for (const auto& [k, v] : m_.by_platform) h.by_platform[k] = v;
  return h;
}

}  // namespace tovra::hookcoverage
