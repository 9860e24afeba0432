#include "internal/behavioral/scorer.h"

#include <cmath>

#include "internal/behavioral/gate3.h"
#include "internal/behavioral/hash.h"

namespace tovra::behavioral {
namespace {

using namespace std::chrono_literals;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

float EffectiveWeight(const Signal& s) {
  if (!(s.weight > 0)) return 0;
  float w = std::min(s.weight, 1.0F);
  if (s.has_magnitude) {
    float m = s.magnitude;
    if (std::isnan(m) || m < 0) m = 0;
    m = std::min(m, 1.0F);
    w = 0.3F * w + 0.7F * w * m;
  }
  return w;
}

}  // namespace

float ComputeThreatScore(const std::vector<Signal>& signals) {
  if (signals.empty()) return 0;
  float p = 1;
  int n = 0;
  for (const auto& s : signals) {
    const float w = EffectiveWeight(s);
    if (w > 0) {
      p *= 1 - w;
      ++n;
    }
  }
  if (n == 0) return 0;
  return std::min(1 - p, 1.0F);
}

std::string ActionForBand(ConfidenceBand band) {
  switch (band) {
    case ConfidenceBand::kKnownSafe:
      return "allow";
    case ConfidenceBand::kAnomalous:
      return "deny";
    default:
      return "flag";
  }
}

ActionSummary ActionToSummary(const ActionContext& ctx) {
  ActionSummary s;
  s.canonical_action = ctx.canonical_action;
  s.tool_hash = Hash64(ctx.canonical_action);
  s.resource_hash = ctx.resource_hash;
  s.result_hash = ctx.result_hash;
  s.timestamp = ctx.timestamp.time_since_epoch().count();
  s.risk_score = ctx.risk_score;
  s.capability = static_cast<std::uint8_t>(CapabilityIndex(ctx.canonical_action));
  s.depth = static_cast<std::uint8_t>(ctx.depth & 0xFF);
  s.flags = 0;
  return s;
}

BehavioralScorer::BehavioralScorer(std::shared_ptr<BehaviorCache> cache, std::vector<std::shared_ptr<Gate>> gates,
                                   NowFunc now)
    : cache_(std::move(cache)), now_(now ? std::move(now) : NowFunc(&Now)), gates_(std::move(gates)) {}

BehavioralScorer::~BehavioralScorer() { Stop(); }

std::shared_ptr<BehavioralScorer::SessionMeta> BehavioralScorer::LoadOrCreateMeta(MetaMap& map,
                                                                                   std::atomic<std::int64_t>& counter,
                                                                                   const std::string& key,
                                                                                   const std::string& agent,
                                                                                   const std::string& group) {
  {
    std::lock_guard lock(map.mu);
    if (auto it = map.m.find(key); it != map.m.end()) return it->second;
  }
  if (counter.load() >= kMaxEntries) return nullptr;
  auto meta = std::make_shared<SessionMeta>();
  meta->buffer = NewSessionBuffer();
  meta->agent_id = agent;
  meta->group_id = group;
  meta->created_at = meta->last_action_time = now_();
  std::lock_guard lock(map.mu);
  auto [it, added] = map.m.emplace(key, meta);
  if (added) counter.fetch_add(1);
  return it->second;
}

std::shared_ptr<AgentFingerprint> BehavioralScorer::ComputeGroupEnvelope(const std::string& group) {
  std::vector<std::shared_ptr<AgentFingerprint>> members;
  cache_->ForEach([&](const std::string&, const std::shared_ptr<AgentFingerprint>& fp) {
    fp->Lock();
    if (fp->group_id == group && fp->total_actions > 0) {
      auto snap = NewFingerprint(fp->agent_id);
      snap->group_id = fp->group_id;
      snap->total_actions = fp->total_actions;
      snap->cap_dist = fp->cap_dist;
      snap->flow_matrix = fp->flow_matrix;
      snap->depth_profile = fp->depth_profile;
      snap->risk_stats = fp->risk_stats;
      snap->temporal_flow_gap = fp->temporal_flow_gap;
      snap->temporal_flow_var = fp->temporal_flow_var;
      members.push_back(std::move(snap));
    }
    fp->Unlock();
  });
  if (members.empty()) return nullptr;
  auto env = MergeFingerprints(members);
  if (env) group_envelopes_->Put(group, env, static_cast<int>(members.size()));
  return env;
}

Decision BehavioralScorer::Score(ActionContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto fp = cache_->GetOrCreate(ctx.agent_id);
  auto meta = LoadOrCreateMeta(sessions_, session_count_, ctx.session_id, ctx.agent_id, ctx.group_id);
  std::shared_ptr<SessionBuffer> buffer;
  if (meta) {
    std::lock_guard lock(meta->mu);
    if (!meta->reaped) buffer = meta->buffer;
  }
  if (!buffer) buffer = NewSessionBuffer();
  const std::string tree_key = ctx.root_agent_id.empty() ? ctx.agent_id : ctx.root_agent_id;
  auto tree = LoadOrCreateMeta(tree_sessions_, tree_count_, tree_key, tree_key, "tree:" + tree_key);
  ctx.tree_buffer = tree ? tree->buffer : NewSessionBuffer();
  if (!ctx.group_id.empty() && group_envelopes_) {
    auto env = group_envelopes_->Get(ctx.group_id);
    if (!env && group_envelopes_->IsStale(ctx.group_id)) env = ComputeGroupEnvelope(ctx.group_id);
    if (env) ctx.group_envelope = env;
  }

  fp->Lock();
  struct Unlocker {
    AgentFingerprint* f;
    ~Unlocker() { f->Unlock(); }
  } unlock{fp.get()};
  if (fp->group_id.empty() && !ctx.group_id.empty()) fp->group_id = ctx.group_id;

  std::vector<Signal> acc;
  std::optional<Decision> decided;
  for (const auto& g : gates_) {
    GateResult r = g->Evaluate(ctx, *fp, *buffer, acc);
    acc.insert(acc.end(), r.signals.begin(), r.signals.end());
    if (r.exit) {
      Decision d;
      d.band = r.band;
      d.signals = acc;
      d.threat_score = ComputeThreatScore(acc);
      d.action = ActionForBand(r.band);
      d.gate_reached = g->Name();
      d.timestamp = ctx.timestamp;
      d.latency = std::chrono::steady_clock::now() - start;
      decided = std::move(d);
      break;
    }
  }
  fp->Update(ctx);
  const ActionSummary summary = ActionToSummary(ctx);
  buffer->Push(summary);
  if (tree) tree->buffer->Push(summary);
  if (meta) {
    std::lock_guard lock(meta->mu);
    ++meta->actions_since_export;
    meta->last_action_time = now_();
  }
  if (tree) {
    std::lock_guard lock(tree->mu);
    tree->last_action_time = now_();
  }
  Decision d;
  if (decided) {
    d = std::move(*decided);
    d.latency = std::chrono::steady_clock::now() - start;
  } else {
    d.band = ConfidenceBand::kKnownSafe;
    d.signals = std::move(acc);
    d.threat_score = 0;
    d.action = "allow";
    d.gate_reached = "none";
    d.timestamp = ctx.timestamp;
    d.latency = std::chrono::steady_clock::now() - start;
  }
  total_.fetch_add(1);
  switch (static_cast<int>(d.band)) {
    case 0:
      known_safe_.fetch_add(1);
      break;
    case 1:
      uncertain_.fetch_add(1);
      break;
    case 2:
      anomalous_.fetch_add(1);
      break;
    default:
      break;
  }
  return d;
}

Gate3* BehavioralScorer::GetGate3() const {
  for (const auto& g : gates_) {
    if (auto* g3 = dynamic_cast<Gate3*>(g.get())) return g3;
  }
  return nullptr;
}

void BehavioralScorer::Start() {
  std::lock_guard lock(reaper_mu_);
  if (!reaper_) {
    reaper_on_evict_ = on_evict_;
    reaper_ = std::make_unique<PeriodicWorker>(5min, [this] { Reap(); });
  }
  reaper_->Start();
}

void BehavioralScorer::Stop() {
  PeriodicWorker* w = nullptr;
  {
    std::lock_guard lock(reaper_mu_);
    w = reaper_.get();
  }
  if (w != nullptr) w->Stop();
}

void BehavioralScorer::Reap() {
  const Time now = now_();
  std::vector<std::pair<std::string, std::shared_ptr<SessionMeta>>> all;
  {
    std::lock_guard lock(sessions_.mu);
    all.assign(sessions_.m.begin(), sessions_.m.end());
  }
  for (auto& [id, meta] : all) {
    std::string agent, group;
    {
      std::lock_guard lock(meta->mu);
      if (now - meta->last_action_time <= 30min) continue;
      meta->reaped = true;
      agent = meta->agent_id;
      group = meta->group_id;
    }
    SessionSnapshot snap = meta->buffer->FlushSnapshot(id, agent, group);
    if (reaper_on_evict_ && !snap.actions.empty()) reaper_on_evict_(snap);
    std::lock_guard lock(sessions_.mu);
    if (sessions_.m.erase(id) > 0) session_count_.fetch_sub(1);
  }
  std::lock_guard lock(tree_sessions_.mu);
  for (auto it = tree_sessions_.m.begin(); it != tree_sessions_.m.end();) {
    Time last;
    {
      std::lock_guard ml(it->second->mu);
      last = it->second->last_action_time;
    }
    if (now - last > 30min) {
      it = tree_sessions_.m.erase(it);
      tree_count_.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

int BehavioralScorer::SessionCount() const {
  std::lock_guard lock(sessions_.mu);
  return static_cast<int>(sessions_.m.size());
}

int BehavioralScorer::TreeSessionCount() const {
  std::lock_guard lock(tree_sessions_.mu);
  return static_cast<int>(tree_sessions_.m.size());
}

void BehavioralScorer::ExportLongSessions(std::chrono::nanoseconds min_age, const SnapshotFunc& callback) {
  const Time now = now_();
  std::vector<std::pair<std::string, std::shared_ptr<SessionMeta>>> all;
  {
    std::lock_guard lock(sessions_.mu);
    all.assign(sessions_.m.begin(), sessions_.m.end());
  }
  for (auto& [id, meta] : all) {
    std::optional<SessionSnapshot> snap;
    {
      std::lock_guard lock(meta->mu);
      if (meta->actions_since_export == 0 || now - meta->created_at < min_age) continue;
      snap = meta->buffer->Snapshot(id, meta->agent_id, meta->group_id);
      meta->last_export_at = now;
      meta->actions_since_export = 0;
    }
    callback(*snap);
  }
}

NoiseBudget BehavioralScorer::GetNoiseBudget() const {
  NoiseBudget b;
  b.known_safe = known_safe_.load();
  b.uncertain = uncertain_.load();
  b.anomalous = anomalous_.load();
  b.total = total_.load();
  if (b.total > 0) {
    const double t = static_cast<double>(b.total);
    b.known_safe_pct = static_cast<double>(b.known_safe) / t * 100;
    b.uncertain_pct = static_cast<double>(b.uncertain) / t * 100;
    b.anomalous_pct = static_cast<double>(b.anomalous) / t * 100;
  }
  if (b.total == 0) {
    b.status = "healthy";
  } else if (b.known_safe_pct < 90 || b.anomalous_pct > 2) {
    b.status = "noisy";
  } else if (b.known_safe_pct > 99 || (b.total >= 100 && b.anomalous_pct < 0.05)) {
    b.status = "blind";
  } else {
    b.status = "healthy";
  }
  return b;
}

}  // namespace tovra::behavioral
