#include "pkg/hookwire/verdict.h"

#include <algorithm>

#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "pkg/hookwire/wire_json.h"

namespace tovra::hookwire {

namespace {

using json::Omit;

void WriteGuidance(json::Writer& w, const Guidance& g) {
  w.BeginObject();
  w.StringField("text", g.text);
  w.StringField("by", g.by);
  w.EndObject();
}

Status DecodeGuidanceAt(const json::Value& v, const std::string& path, Guidance* out) {
  json::Fields f("Guidance");
  f.String("text", &out->text).String("by", &out->by);
  return f.DecodeAt(v, path);
}

Status DecodeHoldAt(const json::Value& v, const std::string& path, Hold* out) {
  json::Fields f("Hold");
  f.String("id", &out->id).Int("wait_ms", &out->wait_ms).String("digest", &out->digest);
  return f.DecodeAt(v, path);
}

Status DecodeNoticeAt(const json::Value& v, const std::string&, Notice* out) { return DecodeNotice(v, out); }

}  // namespace

bool Hold::Valid() const {
  return !id.empty() && id.size() <= 64 && !digest.empty() && digest.size() <= 128 && wait_ms > 0;
}

bool HoldValid(const std::optional<Hold>& hold) { return hold.has_value() && hold->Valid(); }

bool Verdict::ShouldBlock() const {
  return version == 1 && mode == kModeEnforce && decision == kDecisionDeny;
}

bool Verdict::ShouldAsk() const { return version == 1 && mode == kModeEnforce && decision == kDecisionAsk; }

Verdict Allow() {
  Verdict v;
  v.version = 1;
  v.mode = std::string(kModeShadow);
  v.decision = std::string(kDecisionAllow);
  return v;
}

std::string InternalFailureReason(const Verdict& v) {
  for (const auto& r : v.reasons) {
    if (std::ranges::find(kInternalFailureReasons, std::string_view(r)) != std::end(kInternalFailureReasons)) {
      return r;
    }
  }
  return {};
}

Result<std::string> MarshalGuidance(const Guidance& g) {
  json::Writer w;
  WriteGuidance(w, g);
  return w.Finish();
}

Status DecodeGuidance(const json::Value& v, Guidance* out) { return DecodeGuidanceAt(v, "Guidance", out); }

Result<std::string> MarshalVerdict(const Verdict& v) {
  json::Writer w;
  w.BeginObject();
  w.IntField("version", v.version);
  w.StringField("mode", v.mode);
  w.StringField("decision", v.decision);
  wire::StringList(w, "reasons", v.reasons, Omit::kEmpty);
  w.StringField("message", v.message, Omit::kEmpty);
  wire::StringList(w, "scope_signals", v.scope_signals, Omit::kEmpty);
  if (!v.notices.empty()) {
    w.Key("notices");
    w.BeginArray();
    for (const auto& n : v.notices) WriteNotice(w, n);
    w.EndArray();
  }
  if (v.hold) {
    w.Key("hold");
    w.BeginObject();
    w.StringField("id", v.hold->id);
    w.IntField("wait_ms", v.hold->wait_ms);
    w.StringField("digest", v.hold->digest);
    w.EndObject();
  }
  if (v.guidance) {
    w.Key("guidance");
    WriteGuidance(w, *v.guidance);
  }
  w.EndObject();
  return w.Finish();
}

Status DecodeVerdict(const json::Value& v, Verdict* out) {
  json::Fields f("Verdict");
  f.Int("version", &out->version)
      .String("mode", &out->mode)
      .String("decision", &out->decision)
      .StringList("reasons", &out->reasons)
      .String("message", &out->message)
      .StringList("scope_signals", &out->scope_signals)
      .Custom("notices", wire::RecordList<Notice>(&out->notices, "list of notices", DecodeNoticeAt))
      .Custom("hold", wire::OptRecord<Hold>(&out->hold, "hold", DecodeHoldAt))
      .Custom("guidance", wire::OptRecord<Guidance>(&out->guidance, "guidance", DecodeGuidanceAt));
  return f.Decode(v);
}

Status UnmarshalVerdict(std::string_view body, Verdict* out) {
  return wire::Unmarshal(body, [out](const json::Value& v) { return DecodeVerdict(v, out); });
}

}  // namespace tovra::hookwire
