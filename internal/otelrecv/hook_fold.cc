#include "internal/otelrecv/hook_fold.h"

#include <algorithm>
#include <charconv>

#include "internal/audit/db.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/otelrecv/mapping.h"
#include "internal/otelrecv/otel_audit.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

namespace tovra::otelrecv {
namespace {

constexpr int kAttributed = 0, kUnattributed = 1;
constexpr std::size_t kMaxPlatforms = 64;

HookCount Count(const std::map<std::string, std::string>& a, std::string_view key) {
  auto it = a.find(std::string(key));
  if (it == a.end()) return {};
  const std::string_view t = textfmt::TrimSpace(it->second);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return {};
  // A leading '+' is not a base-10 integer here either; from_chars refuses it.
  return HookCount{v, true};
}

std::size_t ReasonIndex(std::string_view r) {
  for (std::size_t i = 0; i < kHookFoldReasons.size(); ++i) {
    if (kHookFoldReasons[i] == r) return i;
  }
  return 0;
}

std::string ReasonsText(const std::vector<std::string>& rs) {
  std::string out = "[";
  for (std::size_t i = 0; i < rs.size(); ++i) out += (i ? " " : "") + rs[i];
  return out + "]";
}

}  // namespace

HookExecRecord ParseHookExecRecord(std::string_view event_name, std::string_view arguments) {
  HookExecRecord r;
  r.complete = event_name == "hook_execution_complete";
  std::map<std::string, std::string> a;
  bool ok = !arguments.empty();
  if (ok) {
    auto doc = json::Parse(arguments);
    if (!doc || !doc->Root().IsObject()) {
      ok = false;
    } else {
      for (const json::Member& m : doc->Root().Members()) {
        if (!m.value.IsString()) {
          ok = false;
          break;
        }
        a[std::string(m.key)] = std::string(m.value.String());
      }
    }
  }
  if (!ok) {
    r.malformed = {"arguments"};
    return r;
  }
  if (auto it = a.find("hook_name"); it != a.end() && !it->second.empty() && it->second.size() <= 256) {
    r.hook_name = it->second;
  } else {
    r.malformed.push_back("hook_name");
  }
  const auto need = [&](std::string_view key, HookCount& into) {
    into = Count(a, key);
    if (!into.present) r.malformed.emplace_back(key);
  };
  need("num_hooks", r.num_hooks);
  if (r.complete) {
    need("num_success", r.num_success);
    need("num_blocking", r.num_blocking);
    need("num_non_blocking_error", r.num_non_blocking_error);
    need("num_cancelled", r.num_cancelled);
  }
  r.sequence = Count(a, "event.sequence");
  return r;
}

OTelHookFold::OTelHookFold(OTelHookFoldLimits l, Clock now) : now_(std::move(now)) {
  l.attributed_sessions = std::max(l.attributed_sessions, 1);
  l.attributed_hook_names = std::max(l.attributed_hook_names, 2);
  l.unattributed_sessions = std::max(l.unattributed_sessions, 1);
  l.unattributed_hook_names = std::max(l.unattributed_hook_names, 2);
  l.hook_names_per_session = std::min(l.hook_names_per_session, l.attributed_hook_names - 1);
  l.hook_names_per_session = std::min(l.hook_names_per_session, l.unattributed_hook_names - 1);
  l.hook_names_per_session = std::max(l.hook_names_per_session, 1);
  limits_ = l;
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  pools_[kAttributed].max_sessions = l.attributed_sessions;
  pools_[kAttributed].max_hook_names = l.attributed_hook_names;
  pools_[kUnattributed].max_sessions = l.unattributed_sessions;
  pools_[kUnattributed].max_hook_names = l.unattributed_hook_names;
}

OTelHookFold::Session& OTelHookFold::Pool::Touch(const std::string& id) {
  if (auto it = sessions.find(id); it != sessions.end()) {
    lru.splice(lru.begin(), lru, it->second);
    return *it->second;
  }
  while (static_cast<int>(sessions.size()) >= max_sessions && !lru.empty()) Evict(std::prev(lru.end()));
  lru.push_front(Session{});
  lru.front().id = id;
  sessions[id] = lru.begin();
  return lru.front();
}

void OTelHookFold::Pool::Evict(std::list<Session>::iterator it) {
  hook_names -= static_cast<std::int64_t>(it->hooks.size());
  sessions.erase(it->id);
  lru.erase(it);
  evicted++;
}

void OTelHookFold::Pool::MakeRoomForHookName(const Session& current) {
  while (hook_names >= max_hook_names) {
    if (lru.empty()) return;
    auto back = std::prev(lru.end());
    if (&*back == &current) return;
    Evict(back);
  }
}

OTelHookFold::Observation OTelHookFold::Observe(const cloud::TovraEvent& e, const HookExecRecord& r) {
  std::lock_guard lk(mu_);
  Observation o;
  std::string key = e.platform.empty() ? std::string("unknown") : e.platform;
  if (by_platform_.find(key) == by_platform_.end() && by_platform_.size() >= kMaxPlatforms) key = "_other";
  PlatformSeen& ps = by_platform_[key];
  ps.records++;
  ps.last = now_();
  if (e.session_id.empty()) {
    o.reason = "no_session";
    return o;
  }
  const int pi = SessionAttributed(e) ? kAttributed : kUnattributed;
  Pool& pool = pools_[pi];
  Session& s = pool.Touch(e.session_id);
  if (r.complete) {
    s.completes++;
  } else {
    s.starts++;
  }
  if (r.num_blocking.present) s.num_blocking += static_cast<std::uint64_t>(r.num_blocking.value);
  if (r.num_non_blocking_error.present) {
    s.num_non_blocking_error += static_cast<std::uint64_t>(r.num_non_blocking_error.value);
  }
  if (r.num_cancelled.present) s.num_cancelled += static_cast<std::uint64_t>(r.num_cancelled.value);
  if (r.sequence.present && r.sequence.value > s.seq_high) s.seq_high = r.sequence.value;
  if (!r.hook_name.empty() && r.num_hooks.present) {
    if (auto it = s.hooks.find(r.hook_name); it != s.hooks.end()) {
      if (it->second.last != r.num_hooks.value) {
        o.reason = "num_hooks_changed";
        o.previous = it->second.last;
        o.max_before = it->second.max;
      }
      it->second.last = r.num_hooks.value;
      it->second.max = std::max(it->second.max, r.num_hooks.value);
    } else if (static_cast<int>(s.hooks.size()) < limits_.hook_names_per_session) {
      pool.MakeRoomForHookName(s);
      s.hooks[r.hook_name] = Baseline{r.num_hooks.value, r.num_hooks.value};
      pool.hook_names++;
      o.reason = "baseline";
    } else {
      o.reason = "hook_name_untracked";
    }
  }
  Snapshot snap;
  snap.pool = pi == kAttributed ? "attributed" : "unattributed";
  snap.starts = s.starts;
  snap.completes = s.completes;
  snap.num_blocking = s.num_blocking;
  snap.num_non_blocking_error = s.num_non_blocking_error;
  snap.num_cancelled = s.num_cancelled;
  snap.seq_high = s.seq_high;
  snap.hook_names = s.hooks.size();
  o.snapshot = snap;
  return o;
}

void OTelHookFold::Record(audit::DB* db, std::string_view event_name, const cloud::TovraEvent& e) {
  const HookExecRecord r = ParseHookExecRecord(event_name, e.arguments);
  records_.fetch_add(1);
  (r.complete ? completes_ : starts_).fetch_add(1);
  std::vector<std::string> reasons;
  if (r.num_blocking.present && r.num_blocking.value > 0) reasons.emplace_back("blocked");
  if (r.num_non_blocking_error.present && r.num_non_blocking_error.value > 0) reasons.emplace_back("non_blocking_error");
  if (r.num_cancelled.present && r.num_cancelled.value > 0) reasons.emplace_back("cancelled");
  if (r.complete && r.num_hooks.present && r.num_success.present && r.num_blocking.present &&
      r.num_non_blocking_error.present && r.num_cancelled.present && r.num_success.value != r.num_hooks.value &&
      r.num_blocking.value == 0 && r.num_non_blocking_error.value == 0 && r.num_cancelled.value == 0) {
    reasons.emplace_back("unaccounted_outcome");
  }
  const Observation o = Observe(e, r);
  if (!o.reason.empty()) reasons.push_back(o.reason);
  if (SessionClaimQuarantined(e)) reasons.emplace_back("session_id_not_peer");
  if (!r.malformed.empty()) reasons.emplace_back("malformed");
  for (const auto& reason : reasons) by_reason_[ReasonIndex(reason)].fetch_add(1);
  if (reasons.empty()) {
    folded_.fetch_add(1);
    return;
  }
  WriteAnomalyRow(db, event_name, reasons, e, r, o);
}

Result<std::string> HookAnomalyArgs(std::string_view event_name, const std::vector<std::string>& reasons,
                                    const cloud::TovraEvent& e, const HookExecRecord& r, std::string_view obs_reason,
                                    std::int64_t previous, std::int64_t max_before, const std::string* snapshot_json) {
  json::Writer w;
  w.BeginObject();
  w.Key("reasons");
  w.BeginArray();
  for (const auto& x : reasons) w.String(x);
  w.EndArray();
  w.StringField("event", event_name);
  w.StringField("hook_name", r.hook_name, json::Omit::kEmpty);
  const auto count = [&](std::string_view k, const HookCount& c) {
    if (c.present) w.IntField(k, c.value);
  };
  count("num_hooks", r.num_hooks);
  if (obs_reason == "num_hooks_changed") {
    w.IntField("num_hooks_previous", previous);
    w.IntField("num_hooks_max_before", max_before);
  }
  count("num_success", r.num_success);
  count("num_blocking", r.num_blocking);
  count("num_non_blocking_error", r.num_non_blocking_error);
  count("num_cancelled", r.num_cancelled);
  count("event_sequence", r.sequence);
  if (!r.malformed.empty()) {
    w.Key("malformed_fields");
    w.BeginArray();
    for (const auto& m : r.malformed) w.String(m);
    w.EndArray();
  }
  if (snapshot_json != nullptr) w.RawField("session", *snapshot_json);
  if (!e.arguments.empty()) {
    if (json::Parse(e.arguments)) {
      w.RawField("attributes", e.arguments);
    } else {
      w.StringField("attributes", e.arguments);
    }
  }
  w.EndObject();
  return w.Finish();
}

void OTelHookFold::WriteAnomalyRow(audit::DB* db, std::string_view event_name, const std::vector<std::string>& reasons,
                                   const cloud::TovraEvent& e, const HookExecRecord& r, const Observation& o) {
  std::optional<std::string> snap;
  if (o.snapshot) {
    json::Writer w;
    w.BeginObject();
    w.StringField("pool", o.snapshot->pool);
    w.UintField("starts", o.snapshot->starts);
    w.UintField("completes", o.snapshot->completes);
    w.UintField("num_blocking_total", o.snapshot->num_blocking);
    w.UintField("num_non_blocking_error_total", o.snapshot->num_non_blocking_error);
    w.UintField("num_cancelled_total", o.snapshot->num_cancelled);
    if (o.snapshot->seq_high >= 0) w.IntField("sequence_high_water", o.snapshot->seq_high);
    w.UintField("hook_names", o.snapshot->hook_names);
    w.EndObject();
    if (auto t = w.Finish()) snap = std::move(*t);
  }
  auto args = HookAnomalyArgs(event_name, reasons, e, r, o.reason, o.previous, o.max_before,
                              snap ? &*snap : nullptr);
  if (!args) {
    rows_lost_ins_.fetch_add(1);
    log::Warn("local audit: hook row for {} not encoded ({}); reasons {}", textfmt::QuoteText(r.hook_name),
              args.error(), ReasonsText(reasons));
    return;
  }
  if (db == nullptr) {
    rows_lost_db_.fetch_add(1);
    return;
  }
  if (auto st = InsertOTelRow(*db, "agent:Lifecycle:hook_anomaly", *args, e); !st) {
    rows_lost_ins_.fetch_add(1);
    log::Warn("local audit row lost for an OTel hook record {} on {} ({}) — the local log has no record of it",
              ReasonsText(reasons), textfmt::QuoteText(r.hook_name), st.error());
    return;
  }
  rows_written_.fetch_add(1);
}

std::string OTelHookFold::Health() const {
  const std::uint64_t starts = starts_.load(), completes = completes_.load(), folded = folded_.load(),
                      written = rows_written_.load(), lost_db = rows_lost_db_.load(), lost_ins = rows_lost_ins_.load();
  std::array<std::uint64_t, 10> by{};
  for (std::size_t i = 0; i < by.size(); ++i) by[i] = by_reason_[i].load();
  json::Writer pools_w, plat_w;
  {
    std::lock_guard lk(mu_);
    pools_w.BeginObject();
    for (int i = 0; i < 2; ++i) {
      const Pool& p = pools_[i];
      pools_w.Key(i == kAttributed ? "attributed" : "unattributed");
      pools_w.BeginObject();
      pools_w.UintField("tracked", p.sessions.size());
      pools_w.IntField("cap", p.max_sessions);
      pools_w.UintField("evicted", p.evicted);
      pools_w.IntField("hook_names", p.hook_names);
      pools_w.IntField("hook_names_cap", p.max_hook_names);
      pools_w.EndObject();
    }
    pools_w.EndObject();
    plat_w.BeginObject();
    for (const auto& [k, v] : by_platform_) {
      plat_w.Key(k);
      plat_w.BeginObject();
      plat_w.UintField("records", v.records);
      plat_w.StringField("last_received_at", textfmt::FormatRFC3339(v.last));
      plat_w.EndObject();
    }
    plat_w.EndObject();
  }
  const std::uint64_t records = records_.load();
  json::Writer w;
  w.BeginObject();
  w.UintField("records", records);
  w.UintField("starts", starts);
  w.UintField("completes", completes);
  w.UintField("folded", folded);
  w.UintField("anomaly_rows_written", written);
  w.Key("anomaly_rows_lost");
  w.BeginObject();
  w.UintField("audit_db_absent", lost_db);
  w.UintField("insert_failed", lost_ins);
  w.EndObject();
  w.Key("anomalies_by_reason");
  w.BeginObject();
  for (std::size_t i = 0; i < by.size(); ++i) w.UintField(kHookFoldReasons[i], by[i]);
  w.EndObject();
  w.RawField("sessions", pools_w.Text());
  w.IntField("hook_names_per_session_cap", limits_.hook_names_per_session);
  w.RawField("by_platform", plat_w.Text());
  w.EndObject();
  auto t = w.Finish();
  return t ? *t : std::string("{}");
}

}  // namespace tovra::otelrecv
