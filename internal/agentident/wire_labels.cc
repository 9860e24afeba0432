#include "internal/agentident/wire_labels.h"

#include "internal/unisession/nesting.h"

namespace tovra::agentident {
namespace {

bool Accepts(const PlatformTest& known, const std::string& platform) {
  return !platform.empty() && known && known(platform);
}

}  // namespace

std::string IdentificationSource(const Adoption& a) {
  if (a.Tier == "hooked") return "hook";
  if (a.Label.Source == "signature") return "signature";
  return "model_egress";
}

std::string PlatformSource(const Adoption& a) {
  return a.Label.Source == "signature" ? "code_signature" : "model_egress";
}

std::string AgentRef(const PlatformTest& known, const Adoption& a) {
  if (Accepts(known, a.Label.Platform)) return a.Label.Platform;
  return "shadow:" + unisession::BoundedName(a.Root.Base());
}

std::string EventPlatform(const Adoption& a, const PlatformTest& known) {
  return Accepts(known, a.Label.Platform) ? a.Label.Platform : "unknown";
}

std::map<std::string, std::string> WireLabels(const PlatformTest& known, const Adoption& a, bool gate_open) {
  if (!gate_open) return {};
  return {
      {"identification_source", IdentificationSource(a)},
      {"agent_tier", a.Tier},
      {"agent_ref", AgentRef(known, a)},
      {"platform_source", PlatformSource(a)},
  };
}

}  // namespace tovra::agentident
