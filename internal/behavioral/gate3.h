// Gate 3, the structural checks: compares the shape of the current session
// (capability flow, resources crossing capabilities, depths) with the
// agent's fingerprint, with configured floors, with threat signatures and
// with the agent's group envelope, and decides UNCERTAIN or ANOMALOUS.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/behavioral/scorer.h"
#include "internal/behavioral/signature.h"

namespace tovra::behavioral {

struct BaselineFloors {
  FlowMatrix flow_floor{};  // carried; no check reads it
  // The deepest depth index a capability may appear at; 0 and 255: no floor.
  std::array<std::uint8_t, kCapabilities> depth_floor{};
  CountMatrix resource_crossing_floor{};
};

class Gate3 final : public Gate {
 public:
  int corroboration_min = 0;
  std::int64_t session_escalation_min = 0;
  double flow_divergence_threshold = 0;
  double resource_flow_threshold = 0;
  double depth_divergence_threshold = 0;
  double risk_zscore_threshold = 0;
  std::uint64_t cold_start_max_actions = 0;
  double jsd_threshold = 0;
  std::shared_ptr<const BaselineFloors> floors;
  std::shared_ptr<const ThreatSignatureRegistry> signatures;

  GateResult Evaluate(ActionContext& ctx, AgentFingerprint& fp, SessionBuffer& buffer,
                      const std::vector<Signal>& prior) override;
  std::string Name() const override { return "gate3"; }

  std::vector<Signal> CollectStructuralEvidence(const ActionContext& ctx, const AgentFingerprint& fp,
                                                const SessionBuffer& buffer) const;
};

// The mean, over capability rows active on either side, of the divergence
// of the two rows each normalised by its own sum.
double DepthProfileJSD(const DepthMatrix& p, const DepthMatrix& q);
// (has magnitude, magnitude) past a threshold, scaled to the rest of 0..1.
std::pair<bool, float> FiringMagnitude(double value, double threshold);
// (has magnitude, magnitude) of |value| past |threshold|, saturating.
std::pair<bool, float> SaturatingMagnitude(double value, double threshold, double scale);
CapVector BuildCapabilityVector(std::string_view canonical);

}  // namespace tovra::behavioral
