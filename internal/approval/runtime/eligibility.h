// Whether a held call could be answered by a person in time, and for how
// long it may be held: the causes are tried in a fixed order and the first
// that applies refuses the hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/hookwire/event.h"

namespace tovra::approval::runtime {

inline constexpr int kSessionHeldCap = 3;

// True when the frame is not a post frame and its platform holds at
// PreToolUse.
bool CanHold(const hookwire::Event& evt);

// The facts the check reads, each asked only when its turn comes.
struct EligibilityFacts {
  bool signed_rows = false;
  bool identified = false;
  std::int64_t hold_seconds = 60;
  std::string console_user, os_session;
  // The Codex hold gate's cause, empty when it lets the hold through.
  std::function<std::string()> codex_gate;
  std::function<bool(std::string_view user, std::string_view session)> deliverable_helper;
  std::function<bool(std::string_view session)> active_unlocked;
  std::function<bool(std::string_view user, std::string_view harness)> breaker_tripped;
  std::function<int(std::string_view session)> held_count;
};

struct Eligibility {
  std::int64_t wait_ms = 0;
  std::string cause;  // empty exactly when wait_ms is above 0
};

// "", "no_deliverable_helper" or "session_not_active_unlocked".
std::string HumanReachable(const EligibilityFacts& f);

Eligibility HoldEligible(const EligibilityFacts& f, const hookwire::Event& evt);

}  // namespace tovra::approval::runtime
