// The fingerprint's versioned binary form. Version 2 layout: version byte,
// AgentID, LastUpdated, TotalActions, CapDist, HourlyActivity, IntervalEWMA,
// IntervalVar, RiskStats, intervalWelford, ToolFreq, lastActionTime,
// lastCanonical, FlowMatrix, ResourceFlowSketch, DepthProfile,
// TemporalFlowGap, TemporalFlowVar, lastCapability, lastResourceHash, the
// three Bloom blocks, the three HyperLogLog blocks, the Markov chain.
// Version 1 lacks FlowMatrix through lastResourceHash. Numbers are
// little-endian, times signed nanoseconds since the Unix epoch, strings and
// blocks a 32-bit length and their bytes.
#include <fmt/format.h>

#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/fingerprint.h"

namespace tovra::behavioral {
namespace {

constexpr std::uint32_t kMaxString = 1048576;
constexpr std::uint32_t kMaxBlock = 262144;

inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF"};

std::int64_t Nanos(Time t) { return t.time_since_epoch().count(); }
Time FromNanos(std::int64_t n) { return Time(std::chrono::nanoseconds(n)); }

void WriteString(std::string& out, std::string_view s) {
  bytes::PutLE<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void WriteBlock(std::string& out, const std::string& block) {
  bytes::PutLE<std::uint32_t>(out, static_cast<std::uint32_t>(block.size()));
  out.append(block);
}

// Reads the input from the front; every read fails at the end of the
// input without consuming anything.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  Result<std::string_view> ReadFull(std::size_t n) {
    if (n > remaining()) return Fail(Error(kErrUnexpectedEOF));
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  template <class T>
  Result<T> LE() {
    auto s = ReadFull(sizeof(T));
    if (!s) return Fail(s.error());
    return bytes::GetLE<T>(bytes::U(*s));
  }
  Result<float> F32() {
    auto v = LE<std::uint32_t>();
    if (!v) return Fail(v.error());
    return std::bit_cast<float>(*v);
  }
  Result<double> F64() {
    auto v = LE<std::uint64_t>();
    if (!v) return Fail(v.error());
    return std::bit_cast<double>(*v);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A carried length is checked against its cap and against the bytes that
// remain before anything of that size is read.
Result<std::string_view> ReadLengthPrefixed(Reader& r, std::uint32_t cap, std::string_view what) {
  auto n = r.LE<std::uint32_t>();
  if (!n) return Fail(n.error());
  if (*n > cap) return Fail(fmt::format("behavioral: {} length {} exceeds max {}", what, *n, cap));
  if (*n > r.remaining()) return Fail(fmt::format("behavioral: {} length exceeds data", what));
  return r.ReadFull(*n);
}

Result<std::string> ReadString(Reader& r) {
  auto s = ReadLengthPrefixed(r, kMaxString, "string");
  if (!s) return Fail(s.error());
  return std::string(*s);
}

Result<BloomFilter> ReadBloom(Reader& r) {
  auto s = ReadLengthPrefixed(r, kMaxBlock, "bloom");
  if (!s) return Fail(s.error());
  return BloomFilter::UnmarshalBinary(*s);
}

Result<HyperLogLog> ReadHLL(Reader& r) {
  auto s = ReadLengthPrefixed(r, kMaxBlock, "HLL");
  if (!s) return Fail(s.error());
  return HyperLogLog::UnmarshalBinary(*s);
}

template <class T>
Status ReadFixed(Reader& r, T& into, std::string_view name) {
  auto s = r.ReadFull(T::kBinarySize);
  if (!s) return Fail(Wrap(s.error(), fmt::format("read {}", name)));
  if (auto st = into.UnmarshalBinary(*s); !st) return Fail(Wrap(st.error(), fmt::format("read {}", name)));
  return {};
}

template <std::size_t R, std::size_t C>
Status ReadMatrix(Reader& r, std::array<std::array<float, C>, R>& m, std::string_view name) {
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t j = 0; j < C; ++j) {
      auto v = r.F32();
      if (!v) return Fail(Wrap(v.error(), fmt::format("read {}[{}][{}]", name, i, j)));
      m[i][j] = *v;
    }
  }
  return {};
}

template <std::size_t R, std::size_t C>
void WriteMatrix(std::string& out, const std::array<std::array<float, C>, R>& m) {
  for (const auto& row : m) {
    for (float v : row) bytes::PutF32(out, v);
  }
}

}  // namespace

Result<std::string> AgentFingerprint::MarshalBinary() const {
  std::string out;
  out.reserve(4096);
  out.push_back(2);
  WriteString(out, agent_id);
  bytes::PutLE<std::int64_t>(out, Nanos(last_updated));
  bytes::PutLE(out, total_actions);
  for (float v : cap_dist) bytes::PutF32(out, v);
  for (float v : hourly_activity) bytes::PutF32(out, v);
  out += interval_ewma.MarshalBinary();
  bytes::PutF64(out, interval_var);
  out += risk_stats.MarshalBinary();
  out += interval_welford.MarshalBinary();
  out += tool_freq.MarshalBinary();
  bytes::PutLE<std::int64_t>(out, Nanos(last_action_time));
  WriteString(out, last_canonical);
  WriteMatrix(out, flow_matrix);
  out += resource_flow_sketch.MarshalBinary();
  WriteMatrix(out, depth_profile);
  WriteMatrix(out, temporal_flow_gap);
  WriteMatrix(out, temporal_flow_var);
  out.push_back(static_cast<char>(last_capability));
  bytes::PutLE(out, last_resource_hash);
  WriteBlock(out, domain_seen.MarshalBinary());
  WriteBlock(out, server_seen.MarshalBinary());
  WriteBlock(out, tool_seen.MarshalBinary());
  WriteBlock(out, unique_tools.MarshalBinary());
  WriteBlock(out, unique_servers.MarshalBinary());
  WriteBlock(out, unique_ips.MarshalBinary());
  out += seq_model.MarshalBinary();
  return out;
}

Status AgentFingerprint::UnmarshalBinary(std::string_view data) {
  if (data.size() < 2) return Fail("behavioral: fingerprint data too short");
  Reader r(data);
  auto version = r.LE<std::uint8_t>();
  if (!version) return Fail(Wrap(version.error(), "read version"));
  if (*version != 1 && *version != 2) {
    return Fail(fmt::format("behavioral: unsupported fingerprint version {}", *version));
  }
  // Decoded into a fresh fingerprint; version 1 keeps this one's flow
  // fields, which that version does not carry.
  AgentFingerprint f(agent_id);
  if (*version == 1) {
    f.flow_matrix = flow_matrix;
    f.resource_flow_sketch = resource_flow_sketch;
    f.depth_profile = depth_profile;
    f.temporal_flow_gap = temporal_flow_gap;
    f.temporal_flow_var = temporal_flow_var;
    f.last_resource_hash = last_resource_hash;
  }
  auto wrap = [](const Error& e, std::string_view name) { return Fail(Wrap(e, fmt::format("read {}", name))); };

  auto id = ReadString(r);
  if (!id) return wrap(id.error(), "AgentID");
  f.agent_id = std::move(*id);
  auto lu = r.LE<std::int64_t>();
  if (!lu) return wrap(lu.error(), "LastUpdated");
  f.last_updated = FromNanos(*lu);
  auto ta = r.LE<std::uint64_t>();
  if (!ta) return wrap(ta.error(), "TotalActions");
  f.total_actions = *ta;
  for (int i = 0; i < kCapabilities; ++i) {
    auto v = r.F32();
    if (!v) return wrap(v.error(), fmt::format("CapDist[{}]", i));
    f.cap_dist[i] = *v;
  }
  for (int i = 0; i < 24; ++i) {
    auto v = r.F32();
    if (!v) return wrap(v.error(), fmt::format("HourlyActivity[{}]", i));
    f.hourly_activity[i] = *v;
  }
  if (auto st = ReadFixed(r, f.interval_ewma, "IntervalEWMA"); !st) return st;
  auto iv = r.F64();
  if (!iv) return wrap(iv.error(), "IntervalVar");
  f.interval_var = *iv;
  if (auto st = ReadFixed(r, f.risk_stats, "RiskStats"); !st) return st;
  if (auto st = ReadFixed(r, f.interval_welford, "intervalWelford"); !st) return st;
  if (auto st = ReadFixed(r, f.tool_freq, "CMS"); !st) return st;
  auto lat = r.LE<std::int64_t>();
  if (!lat) return wrap(lat.error(), "lastActionTime");
  f.last_action_time = FromNanos(*lat);
  auto lc = ReadString(r);
  if (!lc) return wrap(lc.error(), "lastCanonical");
  f.last_canonical = std::move(*lc);
  if (*version == 2) {
    if (auto st = ReadMatrix(r, f.flow_matrix, "FlowMatrix"); !st) return st;
    if (auto st = ReadFixed(r, f.resource_flow_sketch, "ResourceFlowSketch"); !st) return st;
    if (auto st = ReadMatrix(r, f.depth_profile, "DepthProfile"); !st) return st;
    if (auto st = ReadMatrix(r, f.temporal_flow_gap, "TemporalFlowGap"); !st) return st;
    if (auto st = ReadMatrix(r, f.temporal_flow_var, "TemporalFlowVar"); !st) return st;
    auto cap = r.LE<std::uint8_t>();
    if (!cap) return wrap(cap.error(), "lastCapability");
    // Any other value would index past the flow matrices on the next update.
    if (*cap >= kCapabilities && *cap != kNoCapability) {
      return Fail(fmt::format("behavioral: lastCapability {} out of range", *cap));
    }
    f.last_capability = *cap;
    auto lrh = r.LE<std::uint64_t>();
    if (!lrh) return wrap(lrh.error(), "lastResourceHash");
    f.last_resource_hash = *lrh;
  } else {
    f.last_capability = kNoCapability;
  }
  auto d = ReadBloom(r);
  if (!d) return wrap(d.error(), "DomainSeen");
  f.domain_seen = std::move(*d);
  auto s = ReadBloom(r);
  if (!s) return wrap(s.error(), "ServerSeen");
  f.server_seen = std::move(*s);
  auto t = ReadBloom(r);
  if (!t) return wrap(t.error(), "ToolSeen");
  f.tool_seen = std::move(*t);
  auto ut = ReadHLL(r);
  if (!ut) return wrap(ut.error(), "UniqueTools");
  f.unique_tools = std::move(*ut);
  auto us = ReadHLL(r);
  if (!us) return wrap(us.error(), "UniqueServers");
  f.unique_servers = std::move(*us);
  auto ui = ReadHLL(r);
  if (!ui) return wrap(ui.error(), "UniqueIPs");
  f.unique_ips = std::move(*ui);
  if (auto st = ReadFixed(r, f.seq_model, "MarkovChain"); !st) return st;
  CopyStoredFrom(f);
  return {};
}

}  // namespace tovra::behavioral
