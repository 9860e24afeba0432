#include "internal/packwire/pins.h"

#include <fmt/format.h>

#include "internal/textfmt/fold.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace {

bool LowerHex40(std::string_view s) {
  if (s.size() != kCDHashLen) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool PinMatches(const ExecIdentity& pin, const ExecIdentityObserved& o) {
  const ExecIdentityShapeResult s = ExecIdentityShape(pin);
  if (s.shape == kShapeSigningTeam) return pin.signing_id == o.signing_id && pin.team_id == o.team_id;
  if (s.shape == kShapeSigningPlatform) return o.platform && pin.signing_id == o.signing_id;
  if (s.shape == kShapeCDHash) return !o.cdhash.empty() && textfmt::EqualFold(o.cdhash, pin.cdhash);
  return false;
}

}  // namespace

ExecIdentityShapeResult ExecIdentityShape(std::string_view signing_id, std::string_view team_id, bool platform,
                                          std::string_view cdhash) {
  if (!cdhash.empty()) {
    if (!signing_id.empty() || !team_id.empty() || platform) {
      return {"", "cdhash stands alone: an entry is exactly one of {signing_id, team_id}, {signing_id, platform: "
                  "true} or {cdhash}"};
    }
    if (LowerHex40(cdhash)) {
      if (cdhash.find_first_not_of('0') == std::string_view::npos) {
        return {"", "cdhash of all zeros is what the kernel reports for a binary with no code directory; it is not "
                    "an identity and never a pin"};
      }
      return {std::string(kShapeCDHash), ""};
    }
    return {"", fmt::format("cdhash {} is not {} lowercase hex characters", textfmt::QuoteText(cdhash), kCDHashLen)};
  }
  if (platform) {
    if (signing_id.empty()) return {"", "platform: true needs a signing_id: a platform binary is named by its signing identifier"};
    if (team_id.empty()) return {std::string(kShapeSigningPlatform), ""};
    return {"", "platform: true and team_id are two shapes: a platform binary carries no team, so drop one"};
  }
  if (!signing_id.empty() && !team_id.empty()) return {std::string(kShapeSigningTeam), ""};
  if (!signing_id.empty()) {
    return {"", "signing_id alone never matches: add the team_id, or platform: true for an Apple binary"};
  }
  if (team_id.empty()) {
    return {"", "an empty identity: one of {signing_id, team_id}, {signing_id, platform: true} or {cdhash} is required"};
  }
  return {"", "team_id alone never matches: add the signing_id"};
}

bool ExecIdentityMatches(std::span<const ExecIdentity> pins, const ExecIdentityObserved& observed) {
  for (const ExecIdentity& pin : pins) {
    if (PinMatches(pin, observed)) return true;
  }
  return false;
}

bool ExecIdentityPinMatches(const ExecIdentity& pin, const ExecIdentity& observed) {
  const ExecIdentityObserved o{observed.signing_id, observed.team_id, observed.platform.value_or(false),
                               observed.cdhash};
  return ExecIdentityMatches(std::span<const ExecIdentity>(&pin, 1), o);
}

IdentityDecision DecideExecIdentity(std::span<const ExecIdentity> pins, bool is_exec,
                                    const ExecIdentityObserved& observed) {
  if (!is_exec && !observed.Supplied()) return IdentityDecision::kNotDecided;
  return ExecIdentityMatches(pins, observed) ? IdentityDecision::kMatched : IdentityDecision::kRefused;
}

}  // namespace tovra::packwire
