// What became of every hook connection, and the "hook_socket" block of the
// health record built from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace tovra::hooklistener {

// The outcome of one connection.
enum class FrameKind : int {
  kNone = 0,      // never returned by a correct server
  kNoFrame = 1,   // the peer sent no complete frame header
  kRejected = 2,  // refused with a rejection code
  kRouted = 3,    // answered
};

// What the frame server returns for one connection. keep is true only when
// another component took the connection over to answer it later; the
// handler then leaves it open.
struct Outcome {
  FrameKind kind = FrameKind::kNone;
  int reject = 0;
  bool keep = false;
};

// Counters of the connections; every member is an atomic, safe from any thread.
struct FrameLedger {
  std::atomic<bool> listening{false};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> no_frame{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> routed{0};
  std::atomic<std::uint64_t> unaccounted{0};
};

// The health block "hook_socket".
struct HookSocketStats {
  bool listening = false;
  std::uint64_t accepted = 0;
  std::uint64_t no_frame = 0;
  std::uint64_t rejected = 0;
  std::uint64_t routed = 0;
  std::uint64_t unaccounted = 0;
  std::int64_t in_flight = 0;  // accepted minus the four outcome counters
  std::string mode;            // always empty on this build
  bool mode_fallback = false;  // always false on this build
  std::int64_t saturated_seconds = 0;

  bool operator==(const HookSocketStats&) const = default;
};

// The block as JSON: keys in the order above ("listening", "accepted",
// "no_frame", "rejected", "routed", "unaccounted", "in_flight", "mode",
// "mode_fallback", "saturated_seconds").
Result<std::string> MarshalHookSocketStats(const HookSocketStats& s);

}  // namespace tovra::hooklistener
