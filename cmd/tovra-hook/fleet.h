// The fleet table: the agents served on the ship path with their deny
// contract and adapter. It also tells the Claude Code path which platforms
// may enforce and hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tovra-hook/diag.h"
#include "cmd/tovra-hook/hold_budget.h"
#include "cmd/tovra-hook/hook_io.h"

namespace tovra::hook {

struct ShipEntry {
  std::string_view shape;
  std::string_view app;
  // Whether this build links the platform's adapter.
  bool has_adapter = false;
};

std::optional<ShipEntry> LookupShipPlatform(std::string_view platform);
// "claude-compat", "exit2", "gemini", "copilot-json".
bool AcceptedDenyContract(std::string_view shape);
// The shape a platform's entries named before its current one, if any.
std::optional<std::string_view> EarlierShape(std::string_view platform);

struct ClaudePolicy {
  bool may_enforce = false;
  bool may_hold = false;
  std::string note;
};
// claude-code and codex enforce and hold; a platform whose deny contract
// --claude cannot express observes only (with a note); every other platform
// enforces without holding.
ClaudePolicy ClaudePolicyFor(std::string_view platform);

// NewHoldConfig, disabled with "hold_refused_platform" for a platform that
// may not hold.
HoldConfig ClaudeHoldConfig(DiagBuffer& diag, std::string_view platform, std::int64_t budget_sec, MonoTime start);

// The ship path's checks of the command line against the fleet table. No
// adapter is linked into this build yet, so every call that passes them
// abstains as a dark platform. Returns the exit code (0).
int RunShip(std::string_view platform, std::string_view shape, Io& io);

}  // namespace tovra::hook
