#include "pkg/hookwire/approval.h"

#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "pkg/hookwire/wire_json.h"

namespace tovra::hookwire {

bool KnownOutcome(std::string_view o) {
  return o == kOutcomeApproved || o == kOutcomeDenied || o == kOutcomeExpired || o == kOutcomeCancelled;
}

ApprovalWait NewApprovalWait(std::string hold_id, std::string digest, std::int64_t budget_ms) {
  return ApprovalWait{std::string(kApprovalWaitType), 1, std::move(hold_id), std::move(digest), budget_ms};
}

bool ApprovalResult::ValidFor(const Hold& hold) const {
  return type == kApprovalResultType && v == 1 && !hold.id.empty() && hold.id == hold_id && !hold.digest.empty() &&
         hold.digest == digest && KnownOutcome(outcome);
}

bool ApprovalResult::ValidFor(const std::optional<Hold>& hold) const { return hold && ValidFor(*hold); }

bool ApprovalResult::ApprovedFor(const Hold& hold) const { return ValidFor(hold) && outcome == kOutcomeApproved; }

bool ApprovalResult::ApprovedFor(const std::optional<Hold>& hold) const { return hold && ApprovedFor(*hold); }

Result<std::string> MarshalApprovalWait(const ApprovalWait& a) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", a.type);
  w.IntField("v", a.v);
  w.StringField("hold_id", a.hold_id);
  w.StringField("digest", a.digest);
  w.IntField("budget_ms", a.budget_ms);
  w.EndObject();
  return w.Finish();
}

Status UnmarshalApprovalWait(std::string_view body, ApprovalWait* out) {
  return wire::Unmarshal(body, [out](const json::Value& v) {
    json::Fields f("ApprovalWait");
    f.String("type", &out->type)
        .Int("v", &out->v)
        .String("hold_id", &out->hold_id)
        .String("digest", &out->digest)
        .Int("budget_ms", &out->budget_ms);
    return f.Decode(v);
  });
}

Result<std::string> MarshalApprovalResult(const ApprovalResult& r) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", r.type);
  w.IntField("v", r.v);
  w.StringField("hold_id", r.hold_id);
  w.StringField("digest", r.digest);
  w.StringField("outcome", r.outcome);
  w.StringField("reason", r.reason, json::Omit::kEmpty);
  if (r.guidance) {
    w.Key("guidance");
    w.BeginObject();
    w.StringField("text", r.guidance->text);
    w.StringField("by", r.guidance->by);
    w.EndObject();
  }
  w.StringField("decided_by", r.decided_by, json::Omit::kEmpty);
  w.StringField("method", r.method, json::Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Status UnmarshalApprovalResult(std::string_view body, ApprovalResult* out) {
  return wire::Unmarshal(body, [out](const json::Value& v) {
    json::Fields f("ApprovalResult");
    f.String("type", &out->type)
        .Int("v", &out->v)
        .String("hold_id", &out->hold_id)
        .String("digest", &out->digest)
        .String("outcome", &out->outcome)
        .String("reason", &out->reason)
        .Custom("guidance", wire::OptRecord<Guidance>(&out->guidance, "guidance",
                                                      [](const json::Value& g, const std::string& path, Guidance* o) {
                                                        json::Fields gf("Guidance");
                                                        gf.String("text", &o->text).String("by", &o->by);
                                                        return gf.DecodeAt(g, path);
                                                      }))
        .String("decided_by", &out->decided_by)
        .String("method", &out->method);
    return f.Decode(v);
  });
}

}  // namespace tovra::hookwire
