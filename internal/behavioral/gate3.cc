#include "internal/behavioral/gate3.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tovra::behavioral {
namespace {

Signal Make(std::string name, float weight, double raw, std::pair<bool, float> mag, std::string desc) {
  Signal s;
  s.gate = "gate3";
  s.name = std::move(name);
  s.weight = weight;
  s.raw_value = raw;
  s.has_magnitude = mag.first;
  s.magnitude = mag.second;
  s.description = std::move(desc);
  return s;
}

bool IsSensitive(int c) { return c == 2 || c == 3 || c == 7 || c == 8; }

bool FlowInvolvesSensitiveCapability(const FlowMatrix& m) {
  for (int r = 0; r < kCapabilities; ++r) {
    for (int c = 0; c < kCapabilities; ++c) {
      if (m[r][c] > 0 && (IsSensitive(r) || IsSensitive(c))) return true;
    }
  }
  return false;
}

double DepthRowJSD(const std::array<float, 8>& p, const std::array<float, 8>& q) {
  double t = 0;
  for (int i = 0; i < 8; ++i) {
    const double a = p[i], b = q[i];
    const double m = (a + b) / 2;
    if (m == 0) continue;
    if (a > 0) t += a * std::log2(a / m);
    if (b > 0) t += b * std::log2(b / m);
  }
  return t / 2;
}

GateResult Result(std::vector<Signal> evidence, ConfidenceBand band) {
  GateResult r;
  r.signals = std::move(evidence);
  r.exit = true;
  r.band = band;
  return r;
}

}  // namespace

double DepthProfileJSD(const DepthMatrix& p, const DepthMatrix& q) {
  double total = 0;
  int rows = 0;
  for (int r = 0; r < kCapabilities; ++r) {
    float sp = 0, sq = 0;
    for (int i = 0; i < 8; ++i) {
      sp += p[r][i];
      sq += q[r][i];
    }
    if (sp == 0 && sq == 0) continue;
    std::array<float, 8> a{}, b{};
    for (int i = 0; i < 8; ++i) {
      a[i] = sp > 0 ? p[r][i] / sp : 0;
      b[i] = sq > 0 ? q[r][i] / sq : 0;
    }
    total += DepthRowJSD(a, b);
    ++rows;
  }
  return rows == 0 ? 0 : total / rows;
}

std::pair<bool, float> FiringMagnitude(double value, double threshold) {
  if (!std::isfinite(value) || !std::isfinite(threshold) || threshold >= 1) return {false, 0};
  threshold = std::max(threshold, 0.0);
  double m = (value - threshold) / (1 - threshold);
  if (std::isnan(m)) m = 0;
  return {true, static_cast<float>(std::clamp(m, 0.0, 1.0))};
}

std::pair<bool, float> SaturatingMagnitude(double value, double threshold, double scale) {
  if (!std::isfinite(value) || !std::isfinite(threshold) || !(scale > 0) || !std::isfinite(scale)) return {false, 0};
  const double excess = std::fabs(value) - std::fabs(threshold);
  if (excess <= 0) return {true, 0};
  return {true, static_cast<float>(std::clamp(excess / (scale + excess), 0.0, 1.0))};
}

CapVector BuildCapabilityVector(std::string_view canonical) {
  CapVector v{};
  v[CapabilityIndex(canonical)] = 1;
  return v;
}

std::vector<Signal> Gate3::CollectStructuralEvidence(const ActionContext& ctx, const AgentFingerprint& fp,
                                                     const SessionBuffer& buffer) const {
  std::vector<Signal> ev;
  if (ctx.divergence_signal) ev.push_back(*ctx.divergence_signal);
  const std::uint32_t n = buffer.ActionCount();
  const bool enough = n >= 5;
  const FlowMatrix session_flow = buffer.GetFlowMatrix();
  if (enough) {
    const double d = FlatFlowJSD(fp.flow_matrix, session_flow);
    if (d > flow_divergence_threshold) {
      ev.push_back(Make("flow:structural_divergence", FlowInvolvesSensitiveCapability(session_flow) ? 0.7F : 0.4F, d,
                        FiringMagnitude(d, flow_divergence_threshold),
                        fmt::format("session flow diverges from baseline (JSD={:.3f})", d)));
    }
  }
  const FlowMatrix resource = buffer.ResourceFlowMatrix();
  if (enough) {
    int count = 0;
    double sum = 0;
    for (int j = 0; j < kCapabilities; ++j) {
      for (int k = 0; k < kCapabilities; ++k) {
        if (j != k && resource[j][k] > 0 && fp.flow_matrix[j][k] < 0.001F) {
          ++count;
          sum += resource[j][k];
        }
      }
    }
    if (count > 0 && sum > 0) {
      const double rate = sum / n;
      if (rate > resource_flow_threshold) {
        ev.push_back(Make("flow:resource_boundary_crossing", 0.8F, rate,
                          SaturatingMagnitude(rate, resource_flow_threshold, 0.25),
                          fmt::format("resources crossing {} novel capability boundaries", count)));
      }
    }
  }
  const DepthMatrix depth = buffer.DepthProfile();
  if (enough) {
    const double d = DepthProfileJSD(depth, fp.depth_profile);
    if (d > depth_divergence_threshold) {
      ev.push_back(Make("flow:depth_anomaly", 0.6F, d, FiringMagnitude(d, depth_divergence_threshold),
                        fmt::format("depth-capability profile diverges from baseline (JSD={:.3f})", d)));
    }
  }
  if (floors && enough) {
    for (int c = 0; c < kCapabilities; ++c) {
      const int f = floors->depth_floor[c];
      if (f == 0 || f == 255) continue;
      for (int d = f + 1; d <= 7; ++d) {
        if (depth[c][d] > 0) {
          ev.push_back(Make("floor:depth_violation", 0.7F, d, {false, 0},
                            fmt::format("capability {} at depth {} exceeds floor {}", c, d, f)));
          break;
        }
      }
    }
    for (int j = 0; j < kCapabilities; ++j) {
      for (int k = 0; k < kCapabilities; ++k) {
        if (floors->resource_crossing_floor[j][k] != 0 && resource[j][k] > 0 && fp.flow_matrix[j][k] < 0.001F) {
          ev.push_back(Make("floor:resource_crossing_violation", 0.8F, resource[j][k], {false, 0},
                            fmt::format("novel resource crossing {}->{} with floor active", j, k)));
        }
      }
    }
  }
  if (signatures && enough) {
    for (const auto& m : signatures->Match(MatchContext{ctx.group_id, buffer.MaxDepth()}, session_flow)) {
      ev.push_back(Make("threat:" + m.signature_id, m.weight, m.similarity, FiringMagnitude(m.similarity, 1 - m.max_jsd),
                        m.signature_name));
    }
  }
  if (signatures && ctx.tree_buffer) {
    const BufferStateSnapshot s = ctx.tree_buffer->StateSnapshot();
    if (s.action_count > 4) {
      for (const auto& m : signatures->Match(MatchContext{ctx.group_id, s.max_depth}, s.flow_matrix)) {
        ev.push_back(Make("tree:threat_match:" + m.signature_id, std::min(1.5F * m.weight, 1.0F), m.similarity,
                          FiringMagnitude(m.similarity, 1 - m.max_jsd),
                          fmt::format("tree-level: {} (cross-agent)", m.signature_name)));
      }
    }
  }
  const double z = fp.risk_stats.ZScore(static_cast<double>(ctx.risk_score));
  if (z > risk_zscore_threshold) {
    ev.push_back(Make("risk:score_anomaly", 0.5F, z, SaturatingMagnitude(z, risk_zscore_threshold, 3),
                      "risk score deviates significantly from agent baseline"));
  }
  return ev;
}

GateResult Gate3::Evaluate(ActionContext& ctx, AgentFingerprint& fp, SessionBuffer& buffer,
                           const std::vector<Signal>& prior) {
  const auto n_prior = static_cast<int>(prior.size());
  if (n_prior < corroboration_min || buffer.Band2Count() < session_escalation_min) {
    buffer.IncrBand2();
    return Result({}, ConfidenceBand::kUncertain);
  }
  std::vector<Signal> ev = CollectStructuralEvidence(ctx, fp, buffer);
  for (const auto& s : ev) {
    if (s.weight >= 0.6F) return Result(std::move(ev), ConfidenceBand::kAnomalous);
  }
  if (n_prior >= corroboration_min + 2) return Result(std::move(ev), ConfidenceBand::kAnomalous);
  if (ctx.group_envelope && fp.total_actions < cold_start_max_actions &&
      ctx.group_envelope->tool_seen.Test(SplitCanonical(ctx.canonical_action).tool) &&
      JensenShannonDivergence(ctx.group_envelope->cap_dist, BuildCapabilityVector(ctx.canonical_action)) <
          jsd_threshold) {
    ev.push_back(Make("group:envelope_match", -0.5F, 0, {false, 0}, "action is normal for agent group"));
    return Result(std::move(ev), ConfidenceBand::kUncertain);
  }
  buffer.IncrBand2();
  return Result(std::move(ev), ConfidenceBand::kUncertain);
}

}  // namespace tovra::behavioral
