#include "internal/behavioral/signature.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/quote.h"

namespace tovra::behavioral {
namespace {

const std::set<std::string, std::less<>>& Severities() {
  static const auto* s = new std::set<std::string, std::less<>>{"critical", "high", "medium", "low"};
  return *s;
}

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

Status ThreatSignature::Validate() const {
  if (id.empty()) return Fail("signature ID must not be empty");
  if (name.empty()) return Fail(fmt::format("signature {}: name must not be empty", id));
  if (!(max_jsd > 0) || max_jsd > 0.5) {
    return Fail(fmt::format("signature {}: MaxJSD must be in (0, 0.5], got {:f}", id, max_jsd));
  }
  if (!(weight >= 0.1F) || weight > 1.0F) {
    return Fail(fmt::format("signature {}: Weight must be in [0.1, 1.0], got {:f}", id, weight));
  }
  if (!Severities().contains(severity)) {
    return Fail(fmt::format("signature {}: invalid severity {} (want critical/high/medium/low)", id,
                            textfmt::QuoteText(severity)));
  }
  bool any = false;
  for (const auto& row : flow_shape) {
    for (float v : row) any = any || v > 0;
  }
  if (!any) return Fail(fmt::format("signature {}: FlowShape must have at least one non-zero entry", id));
  return {};
}

double FlatFlowJSD(const FlowMatrix& p, const FlowMatrix& q) {
  double sp = 0, sq = 0;
  for (int i = 0; i < kCapabilities; ++i) {
    for (int j = 0; j < kCapabilities; ++j) {
      sp += p[i][j];
      sq += q[i][j];
    }
  }
  if (sp == 0 && sq == 0) return 0;
  double tp = 0, tq = 0;
  for (int i = 0; i < kCapabilities; ++i) {
    for (int j = 0; j < kCapabilities; ++j) {
      const double a = sp > 0 ? p[i][j] / sp : 0;
      const double b = sq > 0 ? q[i][j] / sq : 0;
      const double m = (a + b) / 2;
      if (m == 0) continue;
      if (a > 0) tp += a * std::log2(a / m);
      if (b > 0) tq += b * std::log2(b / m);
    }
  }
  return (tp + tq) / 2;
}

ThreatSignatureRegistry::ThreatSignatureRegistry(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reaper_interval,
                                                 std::function<void()> reaper_tick)
    : ttl_(ttl), reaper_(reaper_interval, std::move(reaper_tick)) {}

void ThreatSignatureRegistry::EvictOldestLearnedLocked() {
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    auto s = signatures_.find(*it);
    if (s == signatures_.end() || s->second.is_builtin) continue;
    signatures_.erase(s);
    order_.erase(it);
    return;
  }
}

Status ThreatSignatureRegistry::Add(ThreatSignature sig) {
  if (auto st = sig.Validate(); !st) return st;
  if (sig.created_at == Time{}) sig.created_at = Now();
  std::unique_lock lock(mu_);
  if (auto it = signatures_.find(sig.id); it != signatures_.end()) {
    it->second = std::move(sig);
    return {};
  }
  if (signatures_.size() >= kMaxSignatures) EvictOldestLearnedLocked();
  order_.push_back(sig.id);
  signatures_.emplace(sig.id, std::move(sig));
  return {};
}

namespace {

Status DecodeFlowShape(const json::Value& v, const std::string& path, FlowMatrix* out) {
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail(json::MismatchError(v, path, "array"));
  std::size_t r = 0;
  for (json::Value row : v.Elements()) {
    if (row.IsNull()) {
      ++r;
      continue;
    }
    if (!row.IsArray()) return Fail(json::MismatchError(row, path, "array"));
    std::size_t c = 0;
    for (json::Value cell : row.Elements()) {
      if (r < kCapabilities && c < kCapabilities && !cell.IsNull()) {
        auto d = cell.Double();
        if (!d) return Fail(json::MismatchError(cell, path, "float32"));
        (*out)[r][c] = static_cast<float>(*d);
      }
      ++c;
    }
    ++r;
  }
  return {};
}

Result<std::vector<ThreatSignature>> DecodeSignatures(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  std::vector<ThreatSignature> out;
  if (root.IsNull()) return out;
  if (!root.IsArray()) return Fail(json::MismatchError(root, "ThreatSignature", "array"));
  for (json::Value e : root.Elements()) {
    ThreatSignature s;
    double weight = 0;
    json::Fields f("ThreatSignature");
    f.String("id", &s.id)
        .String("name", &s.name)
        .Custom("flow_shape",
                [&s](const json::Value& v, const std::string& path) { return DecodeFlowShape(v, path, &s.flow_shape); })
        .Double("max_jsd", &s.max_jsd)
        .String("severity", &s.severity)
        .Double("weight", &weight)
        .String("description", &s.description)
        .StringList("agent_types", &s.agent_types)
        .Int("min_depth", &s.min_depth);
    if (auto st = f.Decode(e); !st) return Fail(st.error());
    s.weight = static_cast<float>(weight);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Status ThreatSignatureRegistry::LoadFromJSON(std::string_view json_text) {
  auto sigs = DecodeSignatures(json_text);
  if (!sigs) return Fail(sigs.error());
  for (std::size_t i = 0; i < sigs->size(); ++i) {
    if (auto st = (*sigs)[i].Validate(); !st) return Fail(Wrap(st.error(), fmt::format("signature[{}]", i)));
  }
  std::unique_lock lock(mu_);
  const Time now = Now();
  for (auto& s : *sigs) {
    s.created_at = now;
    s.is_builtin = false;
    if (!signatures_.contains(s.id)) order_.push_back(s.id);
    signatures_.insert_or_assign(s.id, std::move(s));
  }
  return {};
}

std::vector<ThreatMatch> ThreatSignatureRegistry::Match(const std::optional<MatchContext>& ctx,
                                                        const FlowMatrix& flow) const {
  std::shared_lock lock(mu_);
  std::vector<ThreatMatch> out;
  for (const auto& [id, s] : signatures_) {
    if (ctx && !s.agent_types.empty() &&
        std::find(s.agent_types.begin(), s.agent_types.end(), ctx->agent_type) == s.agent_types.end()) {
      continue;
    }
    if (ctx && s.min_depth > 0 && ctx->max_depth < s.min_depth) continue;
    const double d = FlatFlowJSD(flow, s.flow_shape);
    if (d <= s.max_jsd) out.push_back({s.id, s.name, 1 - d, s.max_jsd, s.severity, s.weight});
  }
  return out;
}

int ThreatSignatureRegistry::Len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(signatures_.size());
}

int ThreatSignatureRegistry::LearnedCount() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [id, s] : signatures_) n += !s.is_builtin;
  return n;
}

}  // namespace tovra::behavioral
