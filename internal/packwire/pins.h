// Exec identity pins: which field combinations of an ExecIdentity form a
// pin, and how a rule's pins are held against the code-signing identity
// observed with an exec event. Pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/packwire/pack.h"

namespace tovra::packwire {

inline constexpr std::string_view kShapeSigningTeam = "signing_id+team_id";
inline constexpr std::string_view kShapeSigningPlatform = "signing_id+platform";
inline constexpr std::string_view kShapeCDHash = "cdhash";
inline constexpr std::size_t kCDHashLen = 40;

// Exactly one of the two is non-empty.
struct ExecIdentityShapeResult {
  std::string shape;    // one of the three shape names above
  std::string problem;  // why the fields form no pin
};

ExecIdentityShapeResult ExecIdentityShape(std::string_view signing_id, std::string_view team_id, bool platform,
                                          std::string_view cdhash);
inline ExecIdentityShapeResult ExecIdentityShape(const ExecIdentity& pin) {
  return ExecIdentityShape(pin.signing_id, pin.team_id, pin.platform.value_or(false), pin.cdhash);
}

// The identity observed with the event being judged.
struct ExecIdentityObserved {
  std::string signing_id;
  std::string team_id;
  bool platform = false;
  std::string cdhash;

  // Any text non-empty or the platform flag set.
  bool Supplied() const { return !signing_id.empty() || !team_id.empty() || platform || !cdhash.empty(); }
  bool operator==(const ExecIdentityObserved&) const = default;
};

// True when a pin of valid shape matches: ids byte for byte, a platform pin
// only a platform binary, a cdhash under Unicode simple case folding (never
// an empty observed one). Pins without a shape are skipped.
bool ExecIdentityMatches(std::span<const ExecIdentity> pins, const ExecIdentityObserved& observed);

// ExecIdentityMatches over the one pin; the observed identity given as a
// record of the same kind.
bool ExecIdentityPinMatches(const ExecIdentity& pin, const ExecIdentity& observed);

enum class IdentityDecision { kNotDecided, kMatched, kRefused };

// On an exec event, or when an identity was observed: matched or refused.
// On a hook event with nothing observed: not decided, so the pins neither
// help nor stop the rule there.
IdentityDecision DecideExecIdentity(std::span<const ExecIdentity> pins, bool is_exec,
                                    const ExecIdentityObserved& observed);

}  // namespace tovra::packwire
