// Loading, continuing and saving the meter's state file.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/budget/meter.h"
#include "internal/budget/state_file.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"

namespace tovra::budget {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 2> kSteps{"daily", "hourly"};
constexpr std::array<BudgetClass, 3> kBudgetedClasses{BudgetClass::kC2b, BudgetClass::kC3, BudgetClass::kC4};
constexpr auto kWarnSpacing = std::chrono::seconds(600);

nanoseconds RoundToSecond(nanoseconds d) {
  const std::int64_t n = d.count();
  const std::int64_t r = n % 1000000000;
  std::int64_t out = n - r;
  if (r >= 500000000) out += 1000000000;
  if (r <= -500000000) out -= 1000000000;
  return nanoseconds(out);
}

void LogReset(const std::string& path, const StateVerdict& v) {
  if (v.reason == "missing") {
    log::Info("budget meter: no state file at {}; buckets start at half", path);
    return;
  }
  log::Warn("budget meter: state file {} not continued ({}: {}); buckets start at half", path, v.reason, v.detail);
}

}  // namespace

void Meter::LoadState(WallTime now, MonoTime mono) {
  if (state_path_.empty()) {
    reset_ = ResetRecord{"not_persisted", now, ""};
    return;
  }
  StateFile f;
  StateVerdict v = ReadStateFile(state_path_, &f);
  if (v.reason.empty()) v = Validate(f, now, allowance_);
  if (!v.reason.empty()) {
    reset_ = ResetRecord{v.reason, now, v.detail};
    LogReset(state_path_, v);
    return;
  }
  Restore(now, mono, f);
}

void Meter::Restore(WallTime now, MonoTime mono, const StateFile& f) {
  // Validation bounds persisted_at to within an hour of now, so it converts.
  const WallTime persisted = FromUnix(f.persisted_at).value_or(now);
  buckets_.b[0].level = f.levels.daily_rows;
  buckets_.b[1].level = f.levels.daily_bytes;
  buckets_.b[2].level = f.levels.hourly_rows;
  buckets_.b[3].level = f.levels.hourly_bytes;
  buckets_.at_wall = persisted;
  buckets_.at_mono = mono;
  RefillLocked(now, mono);

  const auto restore_into = [](const StateWindow& from, Window& into) {
    for (std::size_t c = 0; c < kClassCount; ++c) {
      const std::string name(ClassName(static_cast<BudgetClass>(c)));
      if (auto it = from.used.find(name); it != from.used.end()) into.used[c] = it->second;
      auto sit = from.shed.find(name);
      if (sit == from.shed.end()) continue;
      for (std::size_t step = 0; step < kSteps.size(); ++step) {
        if (auto st = sit->second.find(std::string(kSteps[step])); st != sit->second.end()) {
          into.shed[c][step] = st->second;
        }
      }
    }
  };
  const bool day_restored = f.day_index == day_.index;
  if (day_restored) restore_into(f.day, day_);
  if (f.hour_index == hour_.index) restore_into(f.hour, hour_);

  bursting_ = f.bursting;
  if (!IsZeroTime(f.last_shed_at)) {
    // A refusal too old to be represented cannot keep the meter capped.
    if (auto shed = FromUnix(f.last_shed_at)) {
      last_shed_at_ = *shed;
      last_shed_mono_ = mono - (now - *shed);
    }
  }
  const nanoseconds age = now - persisted;
  restored_ = RestoredRecord{f.boot_id, persisted, std::chrono::duration<double>(age).count(), day_restored};
  log::Info("budget meter: continued {} (written by boot {}, {} ago)", state_path_, f.boot_id,
            textfmt::FormatDuration(RoundToSecond(age)));
}

StateFile Meter::ToStateFile(const Snapshot& s) const {
  StateFile f;
  f.schema = kStateSchema;
  f.boot_id = boot_id_;
  f.persisted_at = ToUnix(s.at);
  f.allowance_rows = allowance_.rows;
  f.allowance_bytes = allowance_.bytes;
  f.levels = {s.buckets.b[0].level, s.buckets.b[1].level, s.buckets.b[2].level, s.buckets.b[3].level};
  const auto to_state = [](const Window& w) {
    StateWindow out;
    for (std::size_t c = 0; c < kClassCount; ++c) out.used[std::string(ClassName(static_cast<BudgetClass>(c)))] = w.used[c];
    for (BudgetClass bc : kBudgetedClasses) {
      auto& steps = out.shed[std::string(ClassName(bc))];
      for (std::size_t step = 0; step < kSteps.size(); ++step) {
        steps[std::string(kSteps[step])] = w.shed[static_cast<std::size_t>(bc)][step];
      }
    }
    return out;
  };
  f.day_index = s.day.index;
  f.day = to_state(s.day);
  f.hour_index = s.hour.index;
  f.hour = to_state(s.hour);
  f.last_shed_at = s.last_shed_at ? ToUnix(*s.last_shed_at) : kZeroTime;
  f.bursting = s.bursting;
  return f;
}

Status Meter::Save() {
  if (state_path_.empty()) return {};
  std::lock_guard save_lock(save_mu_);
  const Snapshot s = TakeSnapshot();
  const StateFile f = ToStateFile(s);
  Status written = [&]() -> Status {
    auto text = EncodeStateFile(f);
    if (!text) return Fail(text.error());
    return write_file_(state_path_, *text, 0600);
  }();
  std::lock_guard lock(mu_);
  if (!written) {
    ++persist_.errors;
    persist_.last_error = written.error().Text();
    persist_.last_error_at = s.at;
    return Fail(WrapAs(written.error(),
                       fmt::format("budget meter: save {}: {}", state_path_, written.error().Text())));
  }
  ++persist_.saves;
  persisted_at_ = s.at;
  return {};
}

void Meter::WarnLimited(const Error& err) {
  const MonoTime now = clock_->Now().mono;
  std::lock_guard lock(warn_mu_);
  if (last_warn_ && now - *last_warn_ < kWarnSpacing) return;
  last_warn_ = now;
  log::Warn("{} (counted on /health budget.persistence; logged at most once every ten minutes)", err.Text());
}

void Meter::Run(std::stop_token stop, std::chrono::nanoseconds interval) {
  if (state_path_.empty()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    if (cv.wait_for(lock, stop, interval, [] { return false; })) return;
    if (stop.stop_requested()) return;
    if (auto st = Save(); !st) WarnLimited(st.error());
  }
}

}  // namespace tovra::budget
