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
#include "cmd/tovra-hook/hook_process.h"
#include "hooks/shared/adapter/adapter.h"

namespace tovra::hook {

struct ShipEntry {
  std::string_view shape;
  std::string_view app;
  // The platform's adapter; nullptr when this system carries none. Only the
  // entry looked up is made, so a run touches one adapter's code.
  const adapter::Adapter* (*adapter)() = nullptr;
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

struct ShipArgs {
  std::string_view platform;
  std::string_view shape;
  std::string_view socket;
  // The --pid-scope flag as given; the anchor reads it.
  std::string_view pid_scope_flag;
  bool enforce = false;
};

// The ship path: the command line checked against the fleet table and the
// agent's manifest, the payload decoded by the agent's adapter, each
// envelope sent, and the decision printed in the agent's shape. Every
// mismatch abstains with one line on standard error. Returns 0 or 2.
int RunShip(const HookProcess& proc, const ShipArgs& args);

}  // namespace tovra::hook
