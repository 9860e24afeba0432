#include "internal/behavioral/session_buffer.h"

#include <algorithm>
#include <cmath>

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::behavioral {
namespace {

template <std::size_t C>
std::array<std::array<float, C>, kCapabilities> Normalize(const std::array<std::array<std::uint16_t, C>, kCapabilities>& m) {
  std::array<std::array<float, C>, kCapabilities> out{};
  for (int r = 0; r < kCapabilities; ++r) {
    float sum = 0;
    for (std::uint16_t v : m[r]) sum += static_cast<float>(v);
    if (sum > 0) {
      for (std::size_t c = 0; c < C; ++c) out[r][c] = static_cast<float>(m[r][c]) / sum;
    }
  }
  return out;
}

void Bump(std::uint16_t& c) {
  if (c != 65535) ++c;
}

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::shared_ptr<SessionBuffer> NewSessionBuffer() { return std::make_shared<SessionBuffer>(); }

void SessionBuffer::Push(const ActionSummary& s) {
  std::lock_guard lock(mu_);
  if (s.depth > depth_max_) depth_max_ = s.depth;
  const int c = s.capability >= kCapabilities ? kOtherCapability : s.capability;
  if (action_count_ > 0) {
    const int p = last_capability_;
    Bump(flow_matrix_[p][c]);
    if (s.resource_hash != 0 && s.resource_hash == last_resource_hash_ && c != p) Bump(resource_flows_[p][c]);
  }
  Bump(depth_caps_[c][std::min<int>(s.depth, 7)]);
  last_capability_ = static_cast<std::uint8_t>(c);
  last_resource_hash_ = s.resource_hash;
  ++action_count_;
  ring_[head_] = s;
  head_ = (head_ + 1) % kRing;
  if (len_ < kRing) ++len_;
}

FlowMatrix SessionBuffer::GetFlowMatrix() const {
  std::lock_guard lock(mu_);
  return Normalize(flow_matrix_);
}

FlowMatrix SessionBuffer::ResourceFlowMatrix() const {
  std::lock_guard lock(mu_);
  return Normalize(resource_flows_);
}

DepthMatrix SessionBuffer::DepthProfile() const {
  std::lock_guard lock(mu_);
  return Normalize(depth_caps_);
}

std::uint32_t SessionBuffer::ActionCount() const {
  std::lock_guard lock(mu_);
  return action_count_;
}

int SessionBuffer::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

std::uint8_t SessionBuffer::MaxDepth() const {
  std::lock_guard lock(mu_);
  return depth_max_;
}

std::int64_t SessionBuffer::Band2Count() const {
  std::lock_guard lock(mu_);
  return band2_count_;
}

std::int64_t SessionBuffer::IncrBand2() {
  std::lock_guard lock(mu_);
  return ++band2_count_;
}

SessionBufferState SessionBuffer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

BufferStateSnapshot SessionBuffer::StateSnapshot() const {
  std::lock_guard lock(mu_);
  return BufferStateSnapshot{action_count_, depth_max_, Normalize(flow_matrix_)};
}

std::optional<std::int64_t> SessionBuffer::LastTimestamp() const {
  std::lock_guard lock(mu_);
  if (len_ == 0) return std::nullopt;
  return ring_[(head_ + kRing - 1) % kRing].timestamp;
}

std::vector<ActionSummary> SessionBuffer::OrderedLocked(int k) const {
  std::vector<ActionSummary> out;
  if (k <= 0) return out;
  out.reserve(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i) out.push_back(ring_[(i + head_ - k + kRing) % kRing]);
  return out;
}

std::vector<ActionSummary> SessionBuffer::Recent(int n) const {
  std::lock_guard lock(mu_);
  return OrderedLocked(std::min(n, len_));
}

std::vector<ActionSummary> SessionBuffer::Flush() {
  std::lock_guard lock(mu_);
  std::vector<ActionSummary> out = OrderedLocked(len_);
  head_ = 0;
  len_ = 0;
  state_ = SessionBufferState::kFlushed;
  return out;
}

void SessionBuffer::ResetLocked() {
  ring_.fill(ActionSummary{});
  head_ = 0;
  len_ = 0;
  band2_count_ = 0;
  depth_max_ = 0;
  flow_matrix_ = {};
  resource_flows_ = {};
  depth_caps_ = {};
  last_capability_ = 0;
  last_resource_hash_ = 0;
  action_count_ = 0;
}

void SessionBuffer::Free() {
  std::lock_guard lock(mu_);
  ResetLocked();
  state_ = SessionBufferState::kFreed;
}

SessionSnapshot SessionBuffer::SnapshotLocked(const std::string& session, const std::string& agent,
                                              const std::string& group, bool final) const {
  const Time now = Now();
  SessionSnapshot s;
  s.actions = OrderedLocked(len_);
  s.created_at = len_ > 0 ? Time(std::chrono::nanoseconds(s.actions.front().timestamp)) : now;
  s.flushed_at = now;
  s.flow_matrix = flow_matrix_;
  s.resource_flows = resource_flows_;
  s.depth_profile = depth_caps_;
  s.action_count = action_count_;
  s.band2_count = band2_count_;
  s.max_depth = depth_max_;
  s.is_final = final;
  s.session_id = session;
  s.agent_id = agent;
  s.group_id = group;
  return s;
}

SessionSnapshot SessionBuffer::Snapshot(const std::string& session, const std::string& agent,
                                        const std::string& group) const {
  std::lock_guard lock(mu_);
  return SnapshotLocked(session, agent, group, false);
}

SessionSnapshot SessionBuffer::FlushSnapshot(const std::string& session, const std::string& agent,
                                             const std::string& group) {
  std::lock_guard lock(mu_);
  SessionSnapshot s = SnapshotLocked(session, agent, group, true);
  ResetLocked();
  state_ = SessionBufferState::kFlushed;
  return s;
}

namespace {

template <class M>
void WriteMatrix(json::Writer& w, const M& m) {
  w.BeginArray();
  for (const auto& row : m) {
    w.BeginArray();
    for (auto v : row) w.Uint(v);
    w.EndArray();
  }
  w.EndArray();
}

std::string TimeText(Time t) {
  return textfmt::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

}  // namespace

Result<std::string> SessionSnapshot::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  w.StringField("session_id", session_id);
  w.StringField("agent_id", agent_id);
  w.StringField("group_id", group_id, json::Omit::kEmpty);
  w.Key("actions");
  w.BeginArray();
  for (const auto& a : actions) {
    if (!std::isfinite(a.risk_score)) {
      w.SetError(Error(fmt::format("json: unsupported value: {}", a.risk_score)));
      break;
    }
    w.BeginObject();
    w.StringField("canonical_action", a.canonical_action);
    w.UintField("tool_hash", a.tool_hash);
    w.UintField("resource_hash", a.resource_hash);
    w.UintField("result_hash", a.result_hash);
    w.IntField("timestamp", a.timestamp);
    w.Key("risk_score");
    w.Number(fmt::format("{}", a.risk_score));
    w.UintField("capability", a.capability);
    w.UintField("depth", a.depth);
    w.UintField("flags", a.flags);
    w.EndObject();
  }
  w.EndArray();
  w.Key("flow_matrix");
  WriteMatrix(w, flow_matrix);
  w.Key("resource_flows");
  WriteMatrix(w, resource_flows);
  w.Key("depth_profile");
  WriteMatrix(w, depth_profile);
  w.UintField("action_count", action_count);
  w.IntField("band2_count", band2_count);
  w.UintField("max_depth", max_depth);
  w.BoolField("is_final", is_final);
  w.StringField("created_at", TimeText(created_at));
  w.StringField("flushed_at", TimeText(flushed_at));
  w.EndObject();
  return w.Finish();
}

}  // namespace tovra::behavioral
