#include "internal/capturehealth/tracker.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "internal/json/writer.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::capturehealth {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Threshold {
  std::string_view lane;
  nanoseconds boot_grace, degraded_after, failing_after;
  bool requires_active_agent;
};

constexpr std::array<Threshold, 6> kThresholds{{
    {"es", seconds(30), minutes(2), minutes(5), true},
    {"proxy_llm", minutes(1), minutes(5), minutes(15), true},
    {"ne_flow", minutes(1), minutes(30), hours(24), false},
    {"agent_hook", minutes(1), minutes(30), hours(24), false},
    {"otel", minutes(1), minutes(30), hours(24), false},
    {"cloud_delivery", minutes(1), hours(24), hours(24), false},
}};

struct LaneLayers {
  std::string_view lane;
  std::vector<std::string_view> layers;
};

const std::vector<LaneLayers>& Layers() {
  static const std::vector<LaneLayers> t{
      {"es",
       {"es_event_channel", "es_zero_timestamp", "es_decode", "es_auth", "es_cache_artifact_rollup",
        "es_file_activity_summary", "es_extension", "es_drain"}},
      {"ne_flow",
       {"ne_flow_channel", "ne_http_channel", "ne_filter_channel", "ne_decode", "ne_relay_miss",
        "ne_attribution_miss", "exfil_suppressed"}},
      {"proxy_llm",
       {"monitor_action_channel", "monitor_event_channel", "monitor_procwatch", "telemetry", "mitm_passthrough",
        "claimcheck", "classify", "subagent_route"}},
      {"agent_hook",
       {"hook_intent_channel", "tool_result_backfill", "hook_anchor_unvouched", "hook_approval_queue",
        "hook_input_truncated", "hook_reply", "hook_prompt", "hook_label_mask"}},
      {"cloud_delivery",
       {"forwarder_spill", "forwarder_buffer", "offline_buffer", "overflow_spool", "policy_flag", "ingest_rejected",
        "offline_expired"}},
      {"otel", {"otel_http"}},
  };
  return t;
}

constexpr nanoseconds kWindow = minutes(10);
constexpr std::size_t kMaxWindows = 5;
constexpr std::int64_t kMinWindowSample = 25;
constexpr std::int64_t kPoolLossStop = 10;
constexpr nanoseconds kQuietAfter = minutes(20);
constexpr nanoseconds kRecentReach = hours(1);
constexpr std::string_view kCloudDelivery = "cloud_delivery";

std::int64_t WholeSeconds(nanoseconds d) { return std::chrono::duration_cast<seconds>(d).count(); }
std::string Dur(nanoseconds d) { return textfmt::FormatDuration(std::chrono::duration_cast<seconds>(d)); }
std::string Pct(double v) { return fmt::format("{:.1f}", v); }
std::string FormatPercent(double ratio) { return fmt::format("{:.1f}%", ratio * 100); }
std::int64_t NonNeg(std::int64_t v) { return v < 0 ? 0 : v; }

std::string TimeText(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  return textfmt::FormatRFC3339Nano(t);
}

std::string TruncationExplanation(std::string_view lane) {
  if (lane == "agent_hook") {
    return "event counts are correct; the hook cut tool_input at its read cap before parsing (the local audit row "
           "carries _truncated naming what was recovered)";
  }
  return "event counts are correct, LLM bodies are 4KB previews";
}

void WriteIssue(json::Writer& w, const Issue& i) {
  w.BeginObject();
  w.StringField("severity", i.severity);
  w.StringField("category", i.category);
  w.StringField("message", i.message);
  w.StringField("since", TimeText(i.since));
  if (i.duration_seconds != 0) w.IntField("duration_seconds", i.duration_seconds);
  w.EndObject();
}

void WriteCheck(json::Writer& w, const Check& c) {
  w.BeginObject();
  w.StringField("status", c.status);
  w.StringField("last_event_at", TimeText(c.last_event_at));
  w.IntField("events_total", c.events_total);
  w.StringField("unsupported", c.unsupported, json::Omit::kEmpty);
  w.IntField("events_dropped", c.events_dropped);
  w.DoubleField("fidelity_pct", c.fidelity_pct);
  w.IntField("events_suppressed", c.events_suppressed);
  w.IntField("events_truncated", c.events_truncated);
  w.DoubleField("content_fidelity_pct", c.content_fidelity_pct);
  w.DoubleField("fidelity_window_pct", c.fidelity_window_pct);
  w.BoolField("fidelity_windowed", c.fidelity_windowed);
  w.StringField("fidelity_window_source", c.fidelity_window_source);
  w.IntField("window_captured", c.window_captured);
  w.IntField("window_lost", c.window_lost);
  w.IntField("window_span_seconds", c.window_span_seconds);
  if (c.window_seconds != 0) w.IntField("window_seconds", c.window_seconds);
  if (!c.notices.empty()) {
    w.Key("notices");
    w.BeginArray();
    for (const auto& n : c.notices) w.String(n);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string ToJSON(const Snapshot& s) {
  json::Writer w;
  w.BeginObject();
  w.StringField("status", s.status);
  if (!s.issues.empty()) {
    w.Key("issues");
    w.BeginArray();
    for (const Issue& i : s.issues) WriteIssue(w, i);
    w.EndArray();
  }
  w.Key("checks");
  w.BeginObject();
  for (const auto& [lane, c] : s.checks) {
    w.Key(lane);
    WriteCheck(w, c);
  }
  w.EndObject();
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string("{}");
}

std::uint64_t LossOnlyTotal(const std::map<drops::LayerClass, std::uint64_t>& counts) {
  std::uint64_t sum = 0;
  for (const auto& [k, v] : counts) {
    if (k.cls == drops::Class::kLoss) sum += v;
  }
  return sum;
}

Tracker::Tracker(std::function<bool()> expect_active_agent, clock::Clock& clk)
    : clk_(clk), started_at_(clk.Now().wall), expect_active_agent_(std::move(expect_active_agent)) {}

void Tracker::Track(std::string_view lane) {
  const SysTime now = Now();
  std::unique_lock lk(mu_);
  auto it = paths_.find(lane);
  if (it == paths_.end()) {
    it = paths_.emplace(std::string(lane), PathState{}).first;
    it->second.first_seen_at = now;
  }
  it->second.last_event_at = now;
  it->second.count++;
}

void Tracker::SetDropSource(DropSource source) {
  std::unique_lock lk(mu_);
  dropped_by_layer_ = std::move(source);
}

void Tracker::SetLaneCondition(std::string_view lane, LaneCondition cond) {
  std::unique_lock lk(mu_);
  conditions_[std::string(lane)] = std::move(cond);
}

void Tracker::SetLaneNotice(std::string_view lane, std::string_view key, LaneNotice notice) {
  std::unique_lock lk(mu_);
  auto& m = notices_[std::string(lane)];
  if (!notice) {
    m.erase(std::string(key));
    return;
  }
  m[std::string(key)] = std::move(notice);
}

void Tracker::SetUnsupported(std::string_view lane, std::string_view reason) {
  std::unique_lock lk(mu_);
  unsupported_[std::string(lane)] = std::string(reason);
}

void Tracker::RewindForTesting(std::string_view lane, nanoseconds d) {
  std::unique_lock lk(mu_);
  auto it = paths_.find(lane);
  if (it == paths_.end()) return;
  PathState& p = it->second;
  const auto back = [d](SysTime& t) {
    if (t != SysTime{}) t -= std::chrono::duration_cast<SysTime::duration>(d);
  };
  back(p.last_event_at);
  back(p.window_start);
  for (Window& w : p.completed) back(w.start);
}

Tracker::Sums Tracker::CountsFor(std::string_view lane, const std::map<drops::LayerClass, std::uint64_t>& d) const {
  Sums s;
  for (const LaneLayers& row : Layers()) {
    if (row.lane != lane) continue;
    for (std::string_view layer : row.layers) {
      const auto get = [&](drops::Class c) -> std::int64_t {
        auto it = d.find(drops::LayerClass{std::string(layer), c});
        return it == d.end() ? 0 : static_cast<std::int64_t>(it->second);
      };
      s.lost += get(drops::Class::kLoss);
      s.suppressed += get(drops::Class::kSuppression);
      s.truncated += get(drops::Class::kTruncation);
    }
  }
  return s;
}

std::int64_t Tracker::TotalEventsLocked() const {
  std::int64_t n = 0;
  for (const auto& [_, p] : paths_) n += p.count;
  return n;
}

std::int64_t Tracker::LaneEventsLocked(std::string_view lane) const {
  if (lane == kCloudDelivery) return TotalEventsLocked();
  auto it = paths_.find(lane);
  return it == paths_.end() ? 0 : it->second.count;
}

void Tracker::TrackDrops(std::uint64_t total) {
  const SysTime now = Now();
  std::unique_lock lk(mu_);
  if (drop_window_start_ == SysTime{} || now - drop_window_start_ > kWindow) {
    drop_window_start_ = now;
    drops_at_window_start_ = total;
    events_at_window_start_ = TotalEventsLocked();
  }
  if (total > last_drop_total_) last_drop_at_ = now;
  last_drop_total_ = total;
  RollLaneWindowsLocked(now);
}

void Tracker::RollLaneWindowsLocked(SysTime now) {
  const std::map<drops::LayerClass, std::uint64_t> d =
      dropped_by_layer_ ? dropped_by_layer_() : std::map<drops::LayerClass, std::uint64_t>{};
  if (paths_.find(kCloudDelivery) == paths_.end()) {
    PathState p;
    p.first_seen_at = started_at_;
    paths_.emplace(std::string(kCloudDelivery), p);
  }
  for (auto& [lane, p] : paths_) {
    const std::int64_t loss = CountsFor(lane, d).lost;
    const std::int64_t events = LaneEventsLocked(lane);
    if (p.window_start == SysTime{}) {
      p.window_start = p.first_seen_at;
      if (p.first_seen_at == SysTime{} || (loss > 0 && started_at_ < p.first_seen_at)) p.window_start = started_at_;
      p.drops_at_window_start = 0;
      p.events_at_window_start = 0;
    }
    if (now - p.window_start > kWindow) {
      p.completed.push_back(
          Window{p.window_start, NonNeg(events - p.events_at_window_start), NonNeg(loss - p.drops_at_window_start)});
      if (p.completed.size() > kMaxWindows) p.completed.erase(p.completed.begin(), p.completed.end() - kMaxWindows);
      p.window_start = now;
      p.drops_at_window_start = loss;
      p.events_at_window_start = events;
    }
  }
}

void Tracker::JudgeLane(std::string_view lane, SysTime now, bool active,
                        const std::map<drops::LayerClass, std::uint64_t>& d,
                        ::tovra::capturehealth::Snapshot& out) const {
  const Threshold* th = nullptr;
  for (const Threshold& t : kThresholds) {
    if (t.lane == lane) th = &t;
  }
  const nanoseconds uptime = now - started_at_;
  Check c;
  c.status = "healthy";
  const PathState* p = nullptr;
  if (auto it = paths_.find(lane); it != paths_.end()) {
    p = &it->second;
    c.last_event_at = p->last_event_at;
    c.events_total = p->count;
  }
  const Sums sums = CountsFor(lane, d);
  c.events_dropped = sums.lost;
  c.events_suppressed = sums.suppressed;
  c.events_truncated = sums.truncated;
  const std::int64_t e = LaneEventsLocked(lane);
  const std::int64_t h = e + c.events_dropped;
  c.fidelity_pct = h < 1 ? 100.0 : static_cast<double>(e) / static_cast<double>(h) * 100;
  c.content_fidelity_pct =
      e < 1 ? 100.0 : static_cast<double>(NonNeg(e - c.events_truncated)) / static_cast<double>(e) * 100;

  bool idle = false;
  std::int64_t lost = 0, handled = 0;
  double fidelity = 100;
  SysTime issue_since{};
  std::int64_t issue_duration = 0;
  std::string loss_form;  // "current", "pooled" or "cumulative"
  std::int64_t pooled_n = 0;
  if (p != nullptr && p->window_start != SysTime{}) {
    c.window_seconds = WholeSeconds(now - p->window_start);
    std::vector<Window> windows;
    windows.push_back(Window{p->window_start, NonNeg(e - p->events_at_window_start),
                             NonNeg(c.events_dropped - p->drops_at_window_start)});
    for (auto it = p->completed.rbegin(); it != p->completed.rend(); ++it) windows.push_back(*it);
    const std::int64_t floor = lane == kCloudDelivery ? 0 : kMinWindowSample;
    std::int64_t cap = 0, los = 0, taken = 0;
    SysTime oldest{};
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (i > 0 && (cap + los >= floor || los >= kPoolLossStop)) break;
      cap += windows[i].captured;
      los += windows[i].lost;
      oldest = windows[i].start;
      taken++;
    }
    std::int64_t pair = 0;
    for (std::size_t i = 0; i < windows.size() && i < 2; ++i) pair += windows[i].captured + windows[i].lost;
    const bool quiet =
        lane != kCloudDelivery && p->last_event_at != SysTime{} && now - p->last_event_at > kQuietAfter;
    if (quiet && pair == 0) {
      idle = true;
      c.status = "idle";
      c.window_span_seconds = WholeSeconds(now - p->last_event_at);
      c.fidelity_window_pct = 100;
      c.fidelity_windowed = false;
      c.fidelity_window_source = "idle";
    } else {
      const double rf = cap + los == 0 ? 100.0 : static_cast<double>(cap) / static_cast<double>(cap + los) * 100;
      c.fidelity_window_pct = rf;
      c.fidelity_windowed = true;
      c.fidelity_window_source = taken == 1 ? "current" : fmt::format("pooled({})", taken);
      c.window_captured = cap;
      c.window_lost = los;
      SysTime since = oldest;
      const auto reach = now - std::chrono::duration_cast<SysTime::duration>(kRecentReach);
      if (since < reach) since = reach;
      c.window_span_seconds = WholeSeconds(now - since);
      lost = los;
      handled = cap + los;
      fidelity = rf;
      issue_since = since;
      issue_duration = c.window_span_seconds;
      loss_form = taken == 1 ? "current" : "pooled";
      pooled_n = taken;
    }
  } else {
    c.fidelity_window_pct = c.fidelity_pct;
    c.fidelity_windowed = false;
    c.fidelity_window_source = "cumulative";
    c.window_captured = e;
    c.window_lost = c.events_dropped;
    c.window_span_seconds = WholeSeconds(uptime);
    lost = c.events_dropped;
    handled = h;
    fidelity = c.fidelity_pct;
    issue_since = started_at_;
    issue_duration = WholeSeconds(uptime);
    loss_form = "cumulative";
  }

  const std::string name(lane);
  const auto raise = [&](std::string status, std::string severity, std::string message, SysTime since,
                         std::int64_t dur) {
    c.status = std::move(status);
    out.issues.push_back(Issue{std::move(severity), name, std::move(message), since, dur});
  };
  const std::string under = "; counts shown elsewhere UNDER-REPORT actual activity";
  if (!idle && lost > 0 && fidelity < 99) {
    const bool fail = fidelity < 75;
    std::string msg;
    if (loss_form == "current") {
      msg = fmt::format("{}: losing events — {} of {} handled lost in the current window ({}% captured); lifetime {}%{}",
                        name, lost, handled, Pct(fidelity), Pct(c.fidelity_pct), under);
    } else if (loss_form == "pooled") {
      msg = fmt::format(
          "{}: losing events — {} of {} handled lost over the last {} windows ({}% captured); lifetime {}%{}", name,
          lost, handled, pooled_n, Pct(fidelity), Pct(c.fidelity_pct), under);
    } else {
      msg = fmt::format("{}: losing events — {} of {} handled lost ({}% captured){}", name, c.events_dropped, h,
                        Pct(c.fidelity_pct), under);
    }
    raise(fail ? "failing" : "degraded", fail ? "error" : "warn", std::move(msg), issue_since, issue_duration);
  } else if (c.events_truncated > 0 && c.content_fidelity_pct < 99) {
    const bool fail = c.content_fidelity_pct < 50;
    raise(fail ? "failing" : "degraded", fail ? "error" : "warn",
          fmt::format("{}: delivering every event but TRUNCATING content — {} of {} delivered lost their full payload "
                      "({}% intact); {}",
                      name, c.events_truncated, e, Pct(c.content_fidelity_pct), TruncationExplanation(lane)),
          started_at_, WholeSeconds(uptime));
  } else if (th != nullptr && uptime >= th->boot_grace && (!th->requires_active_agent || active)) {
    if (c.last_event_at != SysTime{}) {
      const nanoseconds age = now - c.last_event_at;
      if (age > th->failing_after) {
        raise("failing", "error",
              fmt::format("{}: no events for {} (failing threshold {})", name, Dur(age), Dur(th->failing_after)),
              c.last_event_at, WholeSeconds(age));
      } else if (age > th->degraded_after) {
        raise("degraded", "warn",
              fmt::format("{}: no events for {} (warn threshold {})", name, Dur(age), Dur(th->degraded_after)),
              c.last_event_at, WholeSeconds(age));
      }
    } else if (lane == kCloudDelivery) {
      // A lane that never delivered is not judged silent.
    } else if (th->requires_active_agent) {
      if (uptime >= th->failing_after) {
        raise("failing", "error",
              fmt::format("{}: no events captured since daemon start (expected within {} on active machine)", name,
                          Dur(th->boot_grace)),
              started_at_, WholeSeconds(uptime));
      }
    } else {
      c.status = "idle";
    }
  }
  out.checks[name] = std::move(c);
}

::tovra::capturehealth::Snapshot Tracker::Snapshot() const {
  const SysTime now = Now();
  std::shared_lock lk(mu_);
  ::tovra::capturehealth::Snapshot out;
  const bool active = expect_active_agent_ ? expect_active_agent_() : true;
  const std::map<drops::LayerClass, std::uint64_t> d =
      dropped_by_layer_ ? dropped_by_layer_() : std::map<drops::LayerClass, std::uint64_t>{};
  for (const Threshold& t : kThresholds) JudgeLane(t.lane, now, active, d, out);

  // Lane conditions, by lane name; unsupported lanes are skipped.
  for (const auto& [lane, cond] : conditions_) {
    if (unsupported_.count(lane) != 0 || !cond) continue;
    auto [issue, applies] = cond();
    if (!applies) continue;
    Check& c = out.checks[lane];
    if (issue.severity == "warn") {
      if (c.status != "failing") c.status = "degraded";
    } else {
      c.status = "failing";
    }
    out.issues.push_back(std::move(issue));
  }
  // Unsupported lanes.
  if (!unsupported_.empty()) {
    for (const auto& [lane, reason] : unsupported_) {
      auto it = out.checks.find(lane);
      if (it == out.checks.end()) continue;
      const Check old = it->second;
      Check c;
      c.status = "idle";
      c.unsupported = reason;
      c.last_event_at = old.last_event_at;
      c.events_total = old.events_total;
      c.events_dropped = old.events_dropped;
      c.events_suppressed = old.events_suppressed;
      c.events_truncated = old.events_truncated;
      c.fidelity_pct = c.content_fidelity_pct = c.fidelity_window_pct = 100;
      c.fidelity_windowed = false;
      c.fidelity_window_source = "idle";
      it->second = std::move(c);
    }
    std::erase_if(out.issues, [this](const Issue& i) { return unsupported_.count(i.category) != 0; });
  }
  // Lane notices, by lane then key; never a status change.
  for (const auto& [lane, keyed] : notices_) {
    if (unsupported_.count(lane) != 0) continue;
    for (const auto& [key, notice] : keyed) {
      auto [issue, applies] = notice();
      if (!applies) continue;
      if (auto it = out.checks.find(lane); it != out.checks.end()) it->second.notices.push_back(key);
      out.issues.push_back(std::move(issue));
    }
  }

  out.status = "healthy";
  for (const auto& [_, c] : out.checks) {
    if (c.status == "failing") out.status = "failing";
  }
  if (out.status != "failing") {
    for (const auto& [_, c] : out.checks) {
      if (c.status == "degraded") out.status = "degraded";
    }
  }

  // The machine-wide drop rate of the current drop window.
  if (drop_window_start_ != SysTime{}) {
    const std::uint64_t dd = last_drop_total_ >= drops_at_window_start_ ? last_drop_total_ - drops_at_window_start_ : 0;
    bool measurable = false;
    double rate = 0;
    if (dd == 0) {
      measurable = last_drop_total_ > 0;
    } else {
      const std::int64_t ev = NonNeg(TotalEventsLocked() - events_at_window_start_);
      const double denom = static_cast<double>(dd) + static_cast<double>(ev);
      if (denom > 0) {
        measurable = true;
        rate = static_cast<double>(dd) / denom;
      }
    }
    if (measurable) {
      Check c;
      c.status = "healthy";
      c.last_event_at = last_drop_at_;
      c.events_total = static_cast<std::int64_t>(dd);
      c.fidelity_pct = 100;
      c.fidelity_window_pct = 100;
      c.fidelity_windowed = true;
      c.fidelity_window_source = "current";
      const std::int64_t dur = WholeSeconds(now - drop_window_start_);
      if (rate >= 0.10) {
        c.status = "failing";
        out.issues.push_back(Issue{"error", "event_drops",
                                   fmt::format("event_drops: {} of recent events LOST before capture (threshold {}) — "
                                               "kernel truth is being sampled, not observed",
                                               FormatPercent(rate), FormatPercent(0.10)),
                                   drop_window_start_, dur});
        out.status = "failing";
      } else if (rate >= 0.01) {
        c.status = "degraded";
        out.issues.push_back(Issue{"warn", "event_drops",
                                   fmt::format("event_drops: {} of recent events LOST before capture (warn threshold {})",
                                               FormatPercent(rate), FormatPercent(0.01)),
                                   drop_window_start_, dur});
        if (out.status == "healthy") out.status = "degraded";
      }
      out.checks["event_drops"] = std::move(c);
    }
  }
  return out;
}

}  // namespace tovra::capturehealth
