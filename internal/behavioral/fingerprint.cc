#include "internal/behavioral/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "internal/behavioral/byte_order.h"

namespace tovra::behavioral {

AgentFingerprint::AgentFingerprint(std::string id)
    : agent_id(std::move(id)),
      domain_seen(BloomFilter::WithEstimates(50, 0.01)),
      server_seen(BloomFilter::WithEstimates(100, 0.01)),
      tool_seen(BloomFilter::WithEstimates(200, 0.01)) {
  interval_ewma.alpha = 0.1;
}

std::shared_ptr<AgentFingerprint> NewFingerprint(std::string agent_id) {
  return std::make_shared<AgentFingerprint>(std::move(agent_id));
}

namespace {

int HourOf(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm.tm_hour;
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

void AgentFingerprint::UpdateCapDist(int c) {
  const double n = static_cast<double>(total_actions);
  for (int i = 0; i < kCapabilities; ++i) {
    double v = static_cast<double>(cap_dist[i]) * (n - 1) / n;
    if (i == c) v += 1 / n;
    cap_dist[i] = static_cast<float>(v);
  }
}

void AgentFingerprint::Update(const ActionContext& a) {
  const Time t = a.timestamp == Time{} ? Now() : a.timestamp;
  ++total_actions;
  last_updated = t;
  const int c = CapabilityIndex(a.canonical_action);
  UpdateCapDist(c);
  tool_freq.Add(a.tool_name);
  const CanonicalParts parts = SplitCanonical(a.canonical_action);
  domain_seen.Add(parts.domain);
  server_seen.Add(parts.server);
  tool_seen.Add(parts.tool);
  const int h = HourOf(t);
  hourly_activity[h] = 0.9F * hourly_activity[h] + 0.1F;
  const bool has_last = last_action_time != Time{};
  double d = 0;
  if (has_last) {
    d = Seconds(t - last_action_time);
    interval_ewma.Update(d);
    interval_welford.Update(d);
    interval_var = interval_welford.Variance();
  }
  risk_stats.Update(static_cast<double>(a.risk_score));
  seq_model.Record(a.canonical_action);
  unique_tools.Insert(a.tool_name);
  unique_servers.Insert(a.server_name);
  unique_ips.Insert(a.ip_addr);
  if (last_capability != kNoCapability && last_capability < kCapabilities) {
    const int p = last_capability;
    for (float& v : flow_matrix[p]) v *= 0.95F;
    flow_matrix[p][c] += 0.05F;
    if (a.resource_hash != 0 && a.resource_hash == last_resource_hash && c != p) {
      resource_flow_sketch.Add(
          ResourceFlowKey(a.resource_hash, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(c)));
    }
    if (has_last) {
      const float g = temporal_flow_gap[p][c];
      const auto s = static_cast<float>(d);
      temporal_flow_gap[p][c] = 0.9F * g + 0.1F * s;
      temporal_flow_var[p][c] = 0.9F * (temporal_flow_var[p][c] + 0.1F * (s - g) * (s - g));
    }
  }
  const int b = std::clamp(a.depth, 0, 7);
  for (int i = 0; i < 8; ++i) depth_profile[c][i] = i == b ? 0.95F * depth_profile[c][i] + 0.05F : depth_profile[c][i] * 0.95F;
  last_action_time = t;
  last_canonical = a.canonical_action;
  last_capability = static_cast<std::uint8_t>(c);
  last_resource_hash = a.resource_hash;
  dirty = true;
}

std::string ResourceFlowKey(std::uint64_t hash, std::uint8_t from, std::uint8_t to) {
  std::string k;
  k.reserve(10);
  bytes::PutLE(k, hash);
  k.push_back(static_cast<char>(from));
  k.push_back(static_cast<char>(to));
  return k;
}

double KLDivergence(const CapVector& p, const std::array<double, kCapabilities>& m) {
  double s = 0;
  for (int i = 0; i < kCapabilities; ++i) {
    const double pi = p[i];
    if (pi > 0 && m[i] > 0) s += pi * std::log2(pi / m[i]);
  }
  return s;
}

double JensenShannonDivergence(const CapVector& p, const CapVector& q) {
  std::array<double, kCapabilities> m{};
  for (int i = 0; i < kCapabilities; ++i) m[i] = (static_cast<double>(p[i]) + static_cast<double>(q[i])) / 2;
  return (KLDivergence(p, m) + KLDivergence(q, m)) / 2;
}

double RowJSD(const CapVector& a, const CapVector& b) { return JensenShannonDivergence(a, b); }

double MatrixJSD(const FlowMatrix& a, const FlowMatrix& b) {
  double total = 0;
  int rows = 0;
  for (int r = 0; r < kCapabilities; ++r) {
    float sa = 0, sb = 0;
    for (int c = 0; c < kCapabilities; ++c) {
      sa += a[r][c];
      sb += b[r][c];
    }
    if (sa == 0 && sb == 0) continue;
    CapVector ra{}, rb{};
    for (int c = 0; c < kCapabilities; ++c) {
      ra[c] = sa > 0 ? a[r][c] / sa : 0;
      rb[c] = sb > 0 ? b[r][c] / sb : 0;
    }
    total += RowJSD(ra, rb);
    ++rows;
  }
  return rows == 0 ? 0 : total / rows;
}

std::uint64_t ToolCardRefreshEvery(std::uint64_t at) { return std::max<std::uint64_t>(1, at / 16); }

namespace {
// The distinct-tool estimate; a function value so tests can stand in.
std::uint64_t (*g_estimate)(const HyperLogLog&) = [](const HyperLogLog& h) { return h.Estimate(); };
}  // namespace

double AgentFingerprint::CapabilityJSD(const CapVector& dist) const { return JensenShannonDivergence(cap_dist, dist); }

double AgentFingerprint::TemporalZScore(std::chrono::nanoseconds interval) const {
  const double x = Seconds(interval);
  const double s = interval_welford.count >= 2
                       ? std::sqrt(interval_welford.m2 / static_cast<double>(interval_welford.count))
                       : 0;
  if (s == 0) return 0;
  return (x - interval_welford.mean) / s;
}

double AgentFingerprint::ToolCardinalityGrowth() {
  if (total_actions == 0) return 0;
  if (tool_card_at == 0 || total_actions - tool_card_at >= ToolCardRefreshEvery(tool_card_at)) {
    tool_card_est = g_estimate(unique_tools);
    tool_card_at = total_actions;
  }
  return static_cast<double>(tool_card_est) / static_cast<double>(tool_card_at);
}

double AgentFingerprint::FlowJSD(const FlowMatrix& m) const { return MatrixJSD(flow_matrix, m); }

std::uint16_t AgentFingerprint::ResourceFlowCount(int from, int to) const {
  return ResourceFlowCountForHash(0, from, to);
}

std::uint16_t AgentFingerprint::ResourceFlowCountForHash(std::uint64_t hash, int from, int to) const {
  return resource_flow_sketch.Count(
      ResourceFlowKey(hash, static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to)));
}

double AgentFingerprint::DepthDeviation(int c, int depth) const {
  if (c < 0 || c >= kCapabilities) return 1;
  const int b = std::clamp(depth, 0, 7);
  float m = 0;
  for (float v : depth_profile[c]) m = std::max(m, v);
  if (m <= 0) return 1;
  return 1 - static_cast<double>(depth_profile[c][b]) / static_cast<double>(m);
}

double AgentFingerprint::TemporalFlowZScore(int from, int to, std::chrono::nanoseconds gap) const {
  if (from < 0 || to < 0 || from >= kCapabilities || to >= kCapabilities) return 0;
  const float var = temporal_flow_var[from][to];
  if (var <= 0) return 0;
  const auto g = static_cast<float>(Seconds(gap));
  return static_cast<double>((g - temporal_flow_gap[from][to]) / std::sqrt(var));
}

std::shared_ptr<AgentFingerprint> CloneFingerprint(const AgentFingerprint& f) {
  auto c = NewFingerprint("group");
  c->group_id = f.group_id;
  c->total_actions = f.total_actions;
  c->last_updated = f.last_updated;
  c->cap_dist = f.cap_dist;
  c->tool_freq = f.tool_freq;
  c->hourly_activity = f.hourly_activity;
  c->interval_ewma = f.interval_ewma;
  c->interval_var = f.interval_var;
  c->risk_stats = f.risk_stats;
  c->seq_model = f.seq_model;
  c->interval_welford = f.interval_welford;
  c->flow_matrix = f.flow_matrix;
  c->resource_flow_sketch = f.resource_flow_sketch;
  c->depth_profile = f.depth_profile;
  c->temporal_flow_gap = f.temporal_flow_gap;
  c->temporal_flow_var = f.temporal_flow_var;
  (void)c->domain_seen.Merge(f.domain_seen);
  (void)c->server_seen.Merge(f.server_seen);
  (void)c->tool_seen.Merge(f.tool_seen);
  (void)c->unique_tools.Merge(f.unique_tools);
  (void)c->unique_servers.Merge(f.unique_servers);
  (void)c->unique_ips.Merge(f.unique_ips);
  return c;
}

std::shared_ptr<AgentFingerprint> MergeFingerprints(const std::vector<std::shared_ptr<AgentFingerprint>>& members) {
  if (members.empty()) return nullptr;
  if (members.size() == 1) return CloneFingerprint(*members[0]);
  auto r = NewFingerprint("group");
  const AgentFingerprint& first = *members[0];
  r->group_id = first.group_id;
  std::uint64_t total = 0;
  for (const auto& m : members) total += m->total_actions;
  r->total_actions = total;
  if (total == 0) return r;
  for (const auto& m : members) {
    const double w = static_cast<double>(m->total_actions) / static_cast<double>(total);
    const auto ws = static_cast<float>(w);
    for (int i = 0; i < kCapabilities; ++i) r->cap_dist[i] += m->cap_dist[i] * ws;
    for (int i = 0; i < 24; ++i) r->hourly_activity[i] += m->hourly_activity[i] * ws;
    r->interval_ewma.value += m->interval_ewma.value * w;
  }
  r->interval_ewma.alpha = first.interval_ewma.alpha;
  r->interval_ewma.init = true;
  r->tool_freq = first.tool_freq;
  for (std::size_t i = 1; i < members.size(); ++i) r->tool_freq.Merge(members[i]->tool_freq);
  for (const auto& m : members) {
    (void)r->domain_seen.Merge(m->domain_seen);
    (void)r->server_seen.Merge(m->server_seen);
    (void)r->tool_seen.Merge(m->tool_seen);
  }
  for (const auto& m : members) {
    (void)r->unique_tools.Merge(m->unique_tools);
    (void)r->unique_servers.Merge(m->unique_servers);
    (void)r->unique_ips.Merge(m->unique_ips);
  }
  r->risk_stats = first.risk_stats;
  for (std::size_t i = 1; i < members.size(); ++i) r->risk_stats = CombineWelford(r->risk_stats, members[i]->risk_stats);
  r->seq_model = first.seq_model;
  for (std::size_t i = 1; i < members.size(); ++i) r->seq_model.Merge(members[i]->seq_model);
  r->interval_welford = first.interval_welford;
  for (std::size_t i = 1; i < members.size(); ++i) {
    r->interval_welford = CombineWelford(r->interval_welford, members[i]->interval_welford);
  }
  r->interval_var = r->interval_welford.Variance();
  for (const auto& m : members) {
    const float w = static_cast<float>(m->total_actions) / static_cast<float>(total);
    for (int a = 0; a < kCapabilities; ++a) {
      for (int b = 0; b < kCapabilities; ++b) {
        r->flow_matrix[a][b] += m->flow_matrix[a][b] * w;
        r->temporal_flow_gap[a][b] += m->temporal_flow_gap[a][b] * w;
        r->temporal_flow_var[a][b] += m->temporal_flow_var[a][b] * w;
      }
      for (int b = 0; b < 8; ++b) r->depth_profile[a][b] += m->depth_profile[a][b] * w;
    }
  }
  r->resource_flow_sketch = first.resource_flow_sketch;
  for (std::size_t i = 1; i < members.size(); ++i) r->resource_flow_sketch.Merge(members[i]->resource_flow_sketch);
  r->last_updated = first.last_updated;
  for (const auto& m : members) {
    if (m->last_updated > r->last_updated) r->last_updated = m->last_updated;
  }
  return r;
}

void AgentFingerprint::CopyStoredFrom(const AgentFingerprint& o) {
  agent_id = o.agent_id;
  last_updated = o.last_updated;
  total_actions = o.total_actions;
  cap_dist = o.cap_dist;
  hourly_activity = o.hourly_activity;
  interval_ewma = o.interval_ewma;
  interval_var = o.interval_var;
  risk_stats = o.risk_stats;
  interval_welford = o.interval_welford;
  tool_freq = o.tool_freq;
  last_action_time = o.last_action_time;
  last_canonical = o.last_canonical;
  flow_matrix = o.flow_matrix;
  resource_flow_sketch = o.resource_flow_sketch;
  depth_profile = o.depth_profile;
  temporal_flow_gap = o.temporal_flow_gap;
  temporal_flow_var = o.temporal_flow_var;
  last_capability = o.last_capability;
  last_resource_hash = o.last_resource_hash;
  domain_seen = o.domain_seen;
  server_seen = o.server_seen;
  tool_seen = o.tool_seen;
  unique_tools = o.unique_tools;
  unique_servers = o.unique_servers;
  unique_ips = o.unique_ips;
  seq_model = o.seq_model;
}

}  // namespace tovra::behavioral
