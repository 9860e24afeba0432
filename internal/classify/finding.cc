#include "internal/classify/finding.h"

#include <unordered_map>

#include "internal/json/writer.h"

namespace tovra::classify {

std::string_view ConfidenceString(Confidence c) {
  switch (c) {
    case kVeryUnlikely: return "very_unlikely";
    case kUnlikely: return "unlikely";
    case kPossible: return "possible";
    case kLikely: return "likely";
    case kVeryLikely: return "very_likely";
    default: return "unknown";
  }
}

bool IsSecretRule(std::string_view rule_id, std::string_view klass) {
  return rule_id.starts_with("secret:") || klass == "auth";
}

bool Finding::IsSecret() const { return IsSecretRule(rule_id, klass); }

void WriteFindingJSON(json::Writer& w, const Finding& f) {
  w.BeginObject();
  w.StringField("rule_id", f.rule_id);
  w.StringField("class", f.klass);
  w.StringField("confidence", f.confidence_s);
  w.BoolField("validated", f.validated);
  w.BoolField("corroborated", f.corroborated);
  w.IntField("count", f.count);
  w.EndObject();
}

std::vector<Finding> MergeFindings(std::vector<Finding> findings) {
  if (findings.size() < 2) return findings;
  std::vector<Finding> out;
  std::unordered_map<std::string, std::size_t> at;
  for (Finding& f : findings) {
    auto it = at.find(f.rule_id);
    if (it == at.end()) {
      at.emplace(f.rule_id, out.size());
      out.push_back(std::move(f));
      continue;
    }
    Finding& g = out[it->second];
    g.count += f.count;
    g.validated = g.validated || f.validated;
    g.corroborated = g.corroborated || f.corroborated;
    if (f.confidence > g.confidence) {
      g.confidence = f.confidence;
      g.confidence_s = f.confidence_s;
    }
  }
  return out;
}

}  // namespace tovra::classify
