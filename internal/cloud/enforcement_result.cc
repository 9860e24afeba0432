#include "internal/cloud/enforcement_result.h"

#include "internal/json/fields.h"

namespace tovra::cloud {

EnforcementResult NoMatchResult() {
  EnforcementResult r;
  r.action = "allow";
  r.rule_index = -1;
  return r;
}

void WriteEnforcementResult(json::Writer& w, const EnforcementResult& r) {
  w.BeginObject();
  w.StringField("Action", r.action);
  w.StringField("PolicyID", r.policy_id);
  w.StringField("PolicyName", r.policy_name);
  w.IntField("RuleIndex", r.rule_index);
  w.StringField("RuleID", r.rule_id);
  w.StringField("Constraint", r.constraint);
  w.StringField("ExemptionID", r.exemption_id);
  w.StringField("origin", r.origin, json::Omit::kEmpty);
  w.BoolField("inherited", r.inherited, json::Omit::kEmpty);
  w.EndObject();
}

Result<EnforcementResult> DecodeEnforcementResult(const json::Value& v) {
  EnforcementResult r;
  json::Fields f("EnforcementResult");
  f.String("Action", &r.action)
      .String("PolicyID", &r.policy_id)
      .String("PolicyName", &r.policy_name)
      .Int("RuleIndex", &r.rule_index)
      .String("RuleID", &r.rule_id)
      .String("Constraint", &r.constraint)
      .String("ExemptionID", &r.exemption_id)
      .String("origin", &r.origin)
      .Bool("inherited", &r.inherited);
  if (auto st = f.Decode(v); !st) return Fail(st.error());
  return r;
}

}  // namespace tovra::cloud
