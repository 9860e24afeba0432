// The approval-hold budget of one run: how long the hook may wait for a
// person, counted from process start, and its advertisement to the daemon
// after the configuration check proves that waiting is safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/tovra-hook/diag.h"
#include "cmd/tovra-hook/settings_reader.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

inline constexpr std::int64_t kMaxHoldBudgetSec = 3600;
inline constexpr std::chrono::seconds kHoldCheckTimeBox{2};

using MonoTime = std::chrono::steady_clock::time_point;
using NowFn = std::function<MonoTime()>;

struct HoldConfig {
  std::int64_t budget_sec = 0;
  std::optional<MonoTime> start;
  std::string platform;

  bool Enabled() const { return budget_sec > 0 && start.has_value(); }
  // start + budget; the absolute deadline of everything the hold does.
  MonoTime Deadline() const;
  // Whole milliseconds left at `now` with one second kept back; 0 when
  // disabled or nothing is left.
  std::int64_t BudgetMSAt(MonoTime now) const;
};

// 0 or below: the empty record. 1 to 3600: the budget. Above 3600: the
// "hold_refused_bad_budget" diagnostic and the empty record.
HoldConfig NewHoldConfig(DiagBuffer& diag, std::int64_t budget_sec, MonoTime start);

// What the checks read from the machine, each access an operation.
struct HoldAdvertiseEnv {
  std::string goos;
  std::string home;
  std::string project_dir;
  ReadFn read;
  ListDirFn list_dir;
  NowFn now;
  std::string codex_home;
  OwnerFn owner;        // the Codex requirements file's owner probe
  OwnerFn claude_owner;  // the Claude Code managed tier's owner probe
};
// The live environment for the given operating-system name.
HoldAdvertiseEnv DefaultHoldAdvertiseEnv(std::string goos);

// Sets event.hold_budget_ms: 0 unless the config is enabled, the call is an
// enforcing PreToolUse with a tool name in the pre phase, and the platform's
// configuration check passes within its time box; then the budget left.
void AdvertiseHoldBudget(DiagBuffer& diag, hookwire::Event& event, std::string_view hook_event_name, bool enforce,
                         const HoldConfig& config, const HoldAdvertiseEnv& env,
                         std::chrono::nanoseconds time_box = kHoldCheckTimeBox);

// Runs a check on a task of its own and waits at most `time_box`. A late
// result is dropped; an exception counts as a failure with its text.
template <class R>
struct HoldCheckRun {
  R result{};
  bool finished = false;
  std::optional<std::string> failed;
};

template <class R>
HoldCheckRun<R> RunHoldCheck(std::function<R()> check, std::chrono::nanoseconds time_box) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    R result{};
    std::optional<std::string> failed;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, check = std::move(check)] {
    R r{};
    std::optional<std::string> failed;
    try {
      r = check();
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown exception";
    }
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->failed = std::move(failed);
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, time_box, [&] { return slot->done; })) return {};
  if (slot->failed) return HoldCheckRun<R>{R{}, false, slot->failed};
  return HoldCheckRun<R>{slot->result, true, std::nullopt};
}

// The diagnostic for a check that did not finish: its failure text, or the
// time box it overran.
void RefuseUnfinishedHoldCheck(DiagBuffer& diag, const std::optional<std::string>& failed,
                               std::chrono::nanoseconds time_box);

}  // namespace tovra::hook
