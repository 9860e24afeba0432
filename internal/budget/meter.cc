#include "internal/budget/meter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/budget/state_file.h"
#include "internal/cloud/wire_size.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textutil/cut.h"

namespace tovra::budget {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
constexpr std::int64_t kNanosPerHour = 3600LL * 1000000000LL;
constexpr double kHourlyShare = 0.25;
constexpr double kBurstEnter = 0.375;
constexpr double kBurstLeave = 0.5;

enum BucketIndex { kDailyRows = 0, kDailyBytes = 1, kHourlyRows = 2, kHourlyBytes = 3 };
constexpr std::array<std::string_view, 4> kBucketNames{"daily_rows", "daily_bytes", "hourly_rows",
                                                       "hourly_bytes"};
constexpr std::array<std::string_view, 2> kStepNames{"daily", "hourly"};

struct Budgeted {
  BudgetClass cls;
  double reserve;
  std::string_view step_name;
};
// Probe order: the first refused when the buckets run low comes first.
constexpr std::array<Budgeted, 3> kBudgeted{{
    {BudgetClass::kC4, 0.25, "coarsened"},
    {BudgetClass::kC3, 0.125, "folded"},
    {BudgetClass::kC2b, 0, "folded"},
}};

const Budgeted* BudgetOf(BudgetClass c) {
  for (const Budgeted& b : kBudgeted) {
    if (b.cls == c) return &b;
  }
  return nullptr;
}

constexpr std::array<std::string_view, 12> kNotComputed{
    "tier",          "top_talkers",       "per_session_lineage_cap", "sensitive_suballowance",
    "verdict_window", "c0_ceiling",       "budget_state_rows",       "org_override",
    "c2a_content_degradation", "untracked_sender_suballowance", "c4_coarsening_ladder", "heartbeat_budget"};

std::int64_t DayIndex(WallTime t) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return ns >= 0 ? ns / kNanosPerDay : -((-ns + kNanosPerDay - 1) / kNanosPerDay);
}
std::int64_t HourIndex(WallTime t) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return ns >= 0 ? ns / kNanosPerHour : -((-ns + kNanosPerHour - 1) / kNanosPerHour);
}

std::string NewBootID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

void Add(Counts& c, std::uint64_t bytes) {
  c.rows += 1;
  c.bytes += bytes;
}

std::string UnclassText(const std::string& action_type, const std::string& session_event) {
  if (!session_event.empty()) return "session_event=" + session_event;
  if (!action_type.empty()) return action_type;
  return "(empty)";
}

}  // namespace


Meter::Meter(MeterOptions options)
    : allowance_(kDefaultAllowance),
      stamp_(std::move(options.stamp)),
      clock_(options.clock != nullptr ? options.clock : &clock::System()),
      state_path_(std::move(options.state_path)),
      boot_id_(NewBootID()),
      write_file_(options.write_file ? std::move(options.write_file) : WriteFileFn(safewrite::WriteFileAtomicSync)) {
  const auto [now, mono] = ReadClocks();
  const double rows = static_cast<double>(allowance_.rows);
  const double bytes = static_cast<double>(allowance_.bytes);
  const double day_ns = static_cast<double>(kNanosPerDay);
  const double hour_ns = static_cast<double>(kNanosPerHour);
  buckets_.b[kDailyRows] = {rows / 2, rows, rows / day_ns};
  buckets_.b[kDailyBytes] = {bytes / 2, bytes, bytes / day_ns};
  buckets_.b[kHourlyRows] = {rows * kHourlyShare / 2, rows * kHourlyShare, rows * kHourlyShare / hour_ns};
  buckets_.b[kHourlyBytes] = {bytes * kHourlyShare / 2, bytes * kHourlyShare, bytes * kHourlyShare / hour_ns};
  buckets_.at_wall = now;
  buckets_.at_mono = mono;
  day_.index = DayIndex(now);
  hour_.index = HourIndex(now);
  persist_.path = state_path_;
  persist_.enabled = !state_path_.empty();
  LoadState(now, mono);
  state_ = StateRuleLocked(now, mono);
  state_since_ = now;
}

std::unique_ptr<Meter> NewMeter(std::string state_path, std::string stamp, clock::Clock* clock) {
  return std::make_unique<Meter>(MeterOptions{std::move(state_path), std::move(stamp), clock, {}});
}

std::pair<WallTime, MonoTime> Meter::ReadClocks() {
  const clock::Time t = clock_->Now();
  return {std::chrono::time_point_cast<WallTime::duration>(t.wall), t.mono};
}

void Meter::Observe(const cloud::TovraEvent& e) {
  const Rule rule = Classify(e);
  const cloud::WireSize size = cloud::WireBytes(e, stamp_);
  const std::int64_t bytes = size.exact ? size.bytes : kSizeFallbackBytes;
  const auto [now, mono] = ReadClocks();
  const BudgetClass cls = ClassOf(rule);
  const auto ci = static_cast<std::size_t>(cls);
  const auto ubytes = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));

  std::lock_guard lock(mu_);
  RollLocked(now);
  Add(boot_.used[ci], ubytes);
  Add(day_.used[ci], ubytes);
  Add(hour_.used[ci], ubytes);
  Add(by_rule_[static_cast<std::size_t>(rule)], ubytes);
  if (!size.exact) ++size_fallback_;
  if (cls == BudgetClass::kUnclassified) {
    // Action types and session events come from agents: cut them so that the
    // tally's memory stays bounded whatever they send.
    UnclassKey key;
    if (rule == Rule::kUnknownSessionEvent) {
      key.session_event = e.session_event.substr(0, textutil::CutIndex(e.session_event, kMaxUnclassifiedKeyBytes));
    } else {
      key.action_type = e.action_type.substr(0, textutil::CutIndex(e.action_type, kMaxUnclassifiedKeyBytes));
    }
    if (auto it = unclass_.find(key); it != unclass_.end()) {
      ++it->second;
    } else if (unclass_.size() < kMaxUnclassifiedKeys) {
      unclass_.emplace(std::move(key), 1);
    } else {
      ++unclass_other_;
    }
  }
  if (BudgetOf(cls) != nullptr) AdmitLocked(cls, bytes, now, mono);
}

void Meter::RollLocked(WallTime now) {
  const std::int64_t d = DayIndex(now);
  const std::int64_t h = HourIndex(now);
  if (day_.index < d) day_ = Window{.index = d};
  if (hour_.index < h) hour_ = Window{.index = h};
}

void Meter::RefillLocked(WallTime now, MonoTime mono) {
  const nanoseconds elapsed = std::max<nanoseconds>(now - buckets_.at_wall, mono - buckets_.at_mono);
  if (elapsed < nanoseconds(1)) return;
  const double ns = static_cast<double>(elapsed.count());
  for (Bucket& b : buckets_.b) b.level = std::min(b.capacity, b.level + ns * b.per_nano);
  buckets_.at_wall = now;
  buckets_.at_mono = mono;
}

int Meter::ProbeLocked(BudgetClass c, double bytes) const {
  const Budgeted* budget = BudgetOf(c);
  if (budget == nullptr) return -1;
  for (int i = 0; i < 4; ++i) {
    const Bucket& b = buckets_.b[i];
    const double cost = (i == kDailyRows || i == kHourlyRows) ? 1.0 : bytes;
    if (b.capacity * budget->reserve > b.level - cost) return i;
  }
  return -1;
}

void Meter::AdmitLocked(BudgetClass c, std::int64_t bytes, WallTime now, MonoTime mono) {
  RefillLocked(now, mono);
  const double cost_bytes = static_cast<double>(bytes);
  const int refused = ProbeLocked(c, cost_bytes);
  if (refused < 0) {
    for (int i = 0; i < 4; ++i) buckets_.b[i].level -= (i == kDailyRows || i == kHourlyRows) ? 1.0 : cost_bytes;
  } else {
    const std::size_t step = (refused == kDailyRows || refused == kDailyBytes) ? 0 : 1;
    const auto ci = static_cast<std::size_t>(c);
    const auto ubytes = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    Add(boot_.shed[ci][step], ubytes);
    Add(day_.shed[ci][step], ubytes);
    Add(hour_.shed[ci][step], ubytes);
    ++refused_by_[static_cast<std::size_t>(refused)];
    const bool moved = !last_shed_at_ ||
                       std::max<nanoseconds>(now - *last_shed_at_, mono - last_shed_mono_) >= nanoseconds(1);
    if (moved) {
      last_shed_at_ = now;
      last_shed_mono_ = mono;
    }
  }
  EvaluateLocked(now, mono);
}

std::string Meter::StateRuleLocked(WallTime now, MonoTime mono) const {
  if (last_shed_at_ && std::max<nanoseconds>(now - *last_shed_at_, mono - last_shed_mono_) < hours(1)) {
    return "CAPPED";
  }
  return bursting_ ? "BURSTING" : "OK";
}

void Meter::EvaluateLocked(WallTime now, MonoTime mono) {
  double fill = 1;
  bool any = false;
  for (int i : {kDailyRows, kDailyBytes}) {
    const Bucket& b = buckets_.b[i];
    if (b.capacity == 0) continue;
    const double f = b.level / b.capacity;
    fill = any ? std::min(fill, f) : f;
    any = true;
  }
  if (fill < kBurstEnter) {
    bursting_ = true;
  } else if (fill >= kBurstLeave) {
    bursting_ = false;
  }
  const std::string next = StateRuleLocked(now, mono);
  if (next == state_) return;
  WallTime since = now;
  if (state_ == "CAPPED" && last_shed_at_) {
    const nanoseconds elapsed = std::max<nanoseconds>(now - *last_shed_at_, mono - last_shed_mono_);
    since = now - (elapsed - hours(1));
  }
  state_ = next;
  state_since_ = std::max(state_since_, since);
}

Meter::Snapshot Meter::TakeSnapshot() {
  const auto [now, mono] = ReadClocks();
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    RefillLocked(now, mono);
    RollLocked(now);
    const WallTime hour_start{std::chrono::duration_cast<WallTime::duration>(nanoseconds(hour_.index * kNanosPerHour))};
    s.at = std::max(now, hour_start);
    EvaluateLocked(s.at, mono);
    s.state = state_;
    s.state_since = state_since_;
    s.buckets = buckets_;
    s.boot = boot_;
    s.day = day_;
    s.hour = hour_;
    s.by_rule = by_rule_;
    s.unclass = unclass_;
    s.unclass_other = unclass_other_;
    s.refused_by = refused_by_;
    s.size_fallback = size_fallback_;
    s.last_shed_at = last_shed_at_;
    s.bursting = bursting_;
    s.reset = reset_;
    s.restored = restored_;
    s.persist = persist_;
    s.persisted_at = persisted_at_;
    for (const Budgeted& b : kBudgeted) {
      if (ProbeLocked(b.cls, 1) >= 0) s.shedding.emplace_back(ClassName(b.cls));
    }
  }
  return s;
}

Health Meter::GetHealth() {
  const Snapshot s = TakeSnapshot();
  Health h;
  h.mode = "shadow";
  h.state = s.state;
  h.state_since = s.state_since;
  h.shedding_classes = s.shedding;
  h.allowance_rows = allowance_.rows;
  h.allowance_bytes = allowance_.bytes;
  h.budgeted_classes = {"C2b", "C3", "C4"};
  h.resets_continuous = true;
  const auto& b = s.buckets.b;
  h.buckets.daily = {b[kDailyRows].level, b[kDailyRows].capacity, b[kDailyBytes].level, b[kDailyBytes].capacity};
  h.buckets.hourly = {b[kHourlyRows].level, b[kHourlyRows].capacity, b[kHourlyBytes].level,
                      b[kHourlyBytes].capacity};
  for (std::size_t c = 0; c < kClassCount; ++c) {
    h.used_by_class[std::string(ClassName(static_cast<BudgetClass>(c)))] = {s.boot.used[c], s.day.used[c],
                                                                           s.hour.used[c]};
    h.rows_metered_total += s.boot.used[c].rows;
  }
  for (const Budgeted& bc : kBudgeted) {
    const auto c = static_cast<std::size_t>(bc.cls);
    ShedUse u;
    u.step = std::string(bc.step_name);
    for (std::size_t step = 0; step < 2; ++step) {
      u.since_boot.rows += s.boot.shed[c][step].rows;
      u.since_boot.bytes += s.boot.shed[c][step].bytes;
      u.day.rows += s.day.shed[c][step].rows;
      u.day.bytes += s.day.shed[c][step].bytes;
      u.hour.rows += s.hour.shed[c][step].rows;
      u.hour.bytes += s.hour.shed[c][step].bytes;
      u.day_by_reason[std::string(kStepNames[step])] = s.day.shed[c][step];
    }
    h.would_shed_by_class_step[std::string(ClassName(bc.cls))] = std::move(u);
  }
  for (std::size_t i = 0; i < 4; ++i) h.refused_by[std::string(kBucketNames[i])] = s.refused_by[i];
  h.last_shed_at = s.last_shed_at;
  for (std::size_t r = 0; r < kRuleCount; ++r) {
    const auto rule = static_cast<Rule>(r);
    h.by_rule.push_back({std::string(String(rule)), std::string(ClassName(ClassOf(rule))),
                         !Approximation(rule).empty(), s.by_rule[r]});
  }
  h.unclassified.rows = s.boot.used[static_cast<std::size_t>(BudgetClass::kUnclassified)].rows;
  for (const auto& [key, n] : s.unclass) h.unclassified.action_types[UnclassText(key.action_type, key.session_event)] += n;
  h.unclassified.other = s.unclass_other;
  h.size_fallback.events = s.size_fallback;
  h.day_index = s.day.index;
  h.hour_index = s.hour.index;
  h.boot_id = boot_id_;
  h.persisted_at = s.persisted_at;
  h.persistence = s.persist;
  h.reset = s.reset;
  h.restored = s.restored;
  for (std::string_view n : kNotComputed) h.not_computed.emplace_back(n);
  return h;
}

HeartbeatBlock Meter::GetHeartbeat() {
  const Snapshot s = TakeSnapshot();
  HeartbeatBlock hb;
  hb.mode = "shadow";
  hb.state = s.state;
  hb.allowance_rows = allowance_.rows;
  hb.allowance_bytes = allowance_.bytes;
  const auto fill = [&](int i) {
    const Bucket& b = s.buckets.b[i];
    return b.capacity == 0 ? 0.0 : b.level / b.capacity;
  };
  hb.fill = {fill(kDailyRows), fill(kDailyBytes), fill(kHourlyRows), fill(kHourlyBytes)};
  hb.day_index = s.day.index;
  hb.boot_id = boot_id_;
  hb.reset_reason = s.reset ? s.reset->reason : "";
  for (std::size_t c = 0; c < kClassCount; ++c) {
    HeartbeatClassDay d;
    d.rows = s.day.used[c].rows;
    d.bytes = s.day.used[c].bytes;
    for (std::size_t step = 0; step < 2; ++step) {
      d.would_shed_rows += s.day.shed[c][step].rows;
      d.would_shed_bytes += s.day.shed[c][step].bytes;
    }
    hb.day[std::string(ClassName(static_cast<BudgetClass>(c)))] = d;
  }
  hb.size_fallbacks = s.size_fallback;
  return hb;
}

void Observe(Meter* m, const cloud::TovraEvent& e) {
  if (m != nullptr) m->Observe(e);
}
Health HealthOf(Meter* m) { return m != nullptr ? m->GetHealth() : Health{}; }
HeartbeatBlock HeartbeatOf(Meter* m) { return m != nullptr ? m->GetHeartbeat() : HeartbeatBlock{}; }
Status Save(Meter* m) { return m != nullptr ? m->Save() : Status{}; }

}  // namespace tovra::budget
