// The extension reviver: relaunches the agent application that hosts the
// extensions when the watchdog asks, paced by a cooldown that doubles from
// the third attempt without recovery (capped at one hour), and resets once
// every layer it waits for is back.
//
// Relaunching is a macOS path: on this build there is no console user to
// relaunch for (ConsoleUserUID answers none by platform::build()), so every
// request is refused, counted and logged at most once per base cooldown, and
// nothing is run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/eslistener/liveness.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::eslistener {

// The window after a relaunch in which down markers are labelled as likely
// caused by it.
inline constexpr std::chrono::seconds kReviveWindow{120};
inline constexpr std::chrono::hours kMaxCooldown{1};

struct RelaunchStats {
  std::uint64_t attempts = 0, suppressed_by_cooldown = 0, suppressed_awaiting_user = 0, suppressed_drain_stall = 0,
                no_console_session = 0;
  std::optional<Mono> last_attempt;
  std::string last_reason;
  Nanos cooldown{0}, base_cooldown{0};
  std::uint64_t attempts_since_recovery = 0;
};

// The logged-in console user's uid; none on this build.
std::optional<std::string> ConsoleUserUID();

// The layers a relaunch reason names: "ne_down+es_never_seen" gives ne, es.
std::vector<std::string> LayersInReason(std::string_view reason);

class Reviver final : public ExtensionRelauncher {
 public:
  struct Seams {
    // The console user; default ConsoleUserUID.
    std::function<std::optional<std::string>()> console_uid;
    // Runs the relaunch for a uid on a task of its own; default: nothing to
    // run on this build.
    std::function<void(std::string uid)> relaunch;
  };
  Reviver(Nanos base_cooldown, clock::Clock& clock, Seams seams = {});

  bool TryRelaunch(std::string_view reason) override;
  void RecordSuppression(std::string_view reason) override;
  void NoteRecovered(std::string_view layer);
  bool WithinReviveWindow(Mono now);
  RelaunchStats Stats();

 private:
  clock::Clock& clock_;
  Seams seams_;
  const Nanos base_cooldown_;
  std::mutex mu_;
  Nanos cooldown_;
  std::optional<Mono> last_tried_;
  std::string last_reason_;
  std::uint64_t attempts_since_recovery_ = 0;
  std::set<std::string> pending_layers_;
  logthrottle::Throttle no_console_gate_;
  std::atomic<std::uint64_t> attempts_{0}, suppressed_by_cooldown_{0}, suppressed_awaiting_user_{0},
      suppressed_drain_stall_{0}, no_console_session_{0};
};

}  // namespace tovra::eslistener
