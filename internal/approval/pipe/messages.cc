#include "internal/approval/pipe/messages.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::approval::pipe {

namespace {

using json::Omit;

void Bytes(json::Writer& w, std::string_view key, std::string_view bytes, Omit omit = Omit::kNever) {
  if (omit == Omit::kEmpty && bytes.empty()) return;
  w.Key(key);
  w.String(crypto::Base64Encode(bytes));
}

void Caps(json::Writer& w, const NotifyCaps& c) {
  w.BeginObject();
  w.StringField("alert_style", c.alert_style, Omit::kEmpty);
  w.StringField("previews", c.previews, Omit::kEmpty);
  w.StringField("time_sensitive", c.time_sensitive, Omit::kEmpty);
  w.BoolField("sound", c.sound);
  w.IntField("breakthrough_budget_exhausted", c.breakthrough_budget_exhausted);
  w.EndObject();
}

json::Fields::Setter BytesInto(std::string* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsString()) return Fail(json::MismatchError(v, path, "bytes"));
    auto b = crypto::Base64Decode(v.String());
    if (!b) return Fail(b.error());
    *out = std::move(*b);
    return {};
  };
}

json::Fields CapsFields(NotifyCaps* c) {
  json::Fields f("approvalNotifyCaps");
  f.String("alert_style", &c->alert_style)
      .String("previews", &c->previews)
      .String("time_sensitive", &c->time_sensitive)
      .Bool("sound", &c->sound)
      .Int("breakthrough_budget_exhausted", &c->breakthrough_budget_exhausted);
  return f;
}

// An optional nested record: null empties it, an object fills it.
template <class T, class MakeFields>
json::Fields::Setter OptionalInto(std::optional<T>* out, MakeFields make) {
  return [out, make](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    T rec{};
    json::Fields f = make(&rec);
    if (auto st = f.DecodeAt(v, path); !st) return st;
    *out = std::move(rec);
    return {};
  };
}

Result<json::Document> ParseObject(std::string_view body, std::string_view record) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->Root().IsObject()) {
    return Fail(Errorf("json: cannot decode {} into a value of type {}", json::KindName(doc->Root().kind()),
                       record));
  }
  return doc;
}

void OfferJSON(json::Writer& w, const Offer& o) {
  w.BeginObject();
  w.StringField("user_sid", o.user_sid);
  w.StringField("display_name", o.display_name);
  w.StringField("session", o.session);
  w.StringField("alg", o.alg);
  w.StringField("fingerprint", o.fingerprint);
  w.StringField("offered_at", FormatTimeAt(o.offered_at, o.offered_offset));
  w.EndObject();
}

// The zone of an RFC 3339 text in seconds east; 0 for "Z" or anything odd.
int OffsetOf(std::string_view s) {
  if (s.empty() || s.back() == 'Z' || s.back() == 'z' || s.size() < 6) return 0;
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
  const int h1 = digit(z[1]), h2 = digit(z[2]), m1 = digit(z[4]), m2 = digit(z[5]);
  if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return 0;
  const int off = ((h1 * 10 + h2) * 60 + m1 * 10 + m2) * 60;
  return z[0] == '-' ? -off : off;
}

json::Fields OfferFields(Offer* o, std::string* at) {
  json::Fields f("Offer");
  f.String("user_sid", &o->user_sid)
      .String("display_name", &o->display_name)
      .String("session", &o->session)
      .String("alg", &o->alg)
      .String("fingerprint", &o->fingerprint)
      .String("offered_at", at);
  return f;
}

Status FinishOffer(Offer* o, const std::string& at) {
  if (at.empty()) return {};
  auto t = textfmt::ParseRFC3339(at);
  if (!t) return Fail(t.error());
  o->offered_at = *t;
  o->offered_offset = OffsetOf(at);
  return {};
}

}  // namespace

int LocalOffset(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatTimeAt(TimePoint t, int offset_seconds, bool fraction) {
  // The UTC form of the shifted instant, with its "Z" replaced by the zone.
  const TimePoint shifted = t + std::chrono::seconds(offset_seconds);
  std::string s = fraction ? textfmt::FormatRFC3339Nano(shifted) : textfmt::FormatRFC3339(shifted);
  if (offset_seconds == 0) return s;
  s.pop_back();
  const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  s += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return s;
}

Result<std::string> Encode(const Challenge& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", "challenge");
  w.IntField("v", m.v);
  Bytes(w, "nonce", m.nonce);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const Welcome& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", "welcome");
  w.IntField("v", m.v);
  w.BoolField("enrolled", m.enrolled);
  w.StringField("deny_only_reason", m.deny_only_reason, Omit::kEmpty);
  w.BoolField("guidance", m.guidance);
  w.BoolField("lock_screen_redaction", m.lock_screen_redaction);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const RequestFrame& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", m.type);
  w.StringField("id", m.id);
  w.StringField("summary", m.summary);
  w.StringField("detail", m.detail);
  w.StringField("tool", m.tool);
  w.StringField("harness", m.harness);
  w.StringField("cwd", m.cwd);
  w.StringField("rule", m.rule);
  w.StringField("expires_at", textfmt::FormatRFC3339Nano(m.expires_at));
  w.BoolField("allow_on_toast", m.allow_on_toast);
  w.StringField("permission_mode", m.permission_mode, Omit::kEmpty);
  w.BoolField("retry", m.retry);
  w.StringField("agent_label", m.agent_label, Omit::kEmpty);
  w.StringField("binary", m.binary, Omit::kEmpty);
  w.StringField("argv_head", m.argv_head, Omit::kEmpty);
  w.IntField("more_commands", m.more_commands, Omit::kEmpty);
  if (!m.opaque.empty()) {
    w.Key("opaque");
    w.BeginArray();
    for (const std::string& o : m.opaque) w.String(o);
    w.EndArray();
  }
  w.StringField("rule_title", m.rule_title, Omit::kEmpty);
  w.StringField("rule_reason", m.rule_reason, Omit::kEmpty);
  w.StringField("matched_on", m.matched_on, Omit::kEmpty);
  w.RawField("presentation", m.presentation, Omit::kEmpty);
  if (m.local_context) {
    w.Key("local_context");
    w.BeginObject();
    w.StringField("agent_says", m.local_context->agent_says, Omit::kEmpty);
    w.StringField("you_asked", m.local_context->you_asked, Omit::kEmpty);
    w.StringField("agent_reason", m.local_context->agent_reason, Omit::kEmpty);
    w.EndObject();
  }
  if (m.issued_at) w.StringField("issued_at", textfmt::FormatRFC3339Nano(*m.issued_at));
  w.IntField("window_ms", m.window_ms, Omit::kEmpty);
  w.StringField("detail_cwd", m.detail_cwd, Omit::kEmpty);
  w.RawField("tool_input", m.tool_input, Omit::kEmpty);
  Bytes(w, "challenge", m.challenge, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const Resolved& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", "resolved");
  w.StringField("id", m.id);
  w.StringField("status", m.status);
  w.StringField("reason", m.reason, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const DecideResult& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", "decide_result");
  w.StringField("id", m.id);
  w.BoolField("ok", m.ok);
  w.StringField("error", m.error, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const ErrorFrame& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", "error");
  w.StringField("id", m.id, Omit::kEmpty);
  w.StringField("error", m.error);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const Hello& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", m.type.empty() ? std::string_view("hello") : std::string_view(m.type));
  w.IntField("v", m.v);
  Bytes(w, "nonce", m.nonce, Omit::kEmpty);
  w.StringField("helper_version", m.helper_version);
  if (m.presence_key) {
    w.Key("presence_key");
    w.BeginObject();
    w.StringField("alg", m.presence_key->alg);
    Bytes(w, "public", m.presence_key->pub);
    Bytes(w, "attestation", m.presence_key->attestation, Omit::kEmpty);
    w.EndObject();
  }
  w.BoolField("notifications_deliverable", m.notifications_deliverable);
  if (m.notify_caps) {
    w.Key("notify_caps");
    Caps(w, *m.notify_caps);
  }
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const Inbound& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", m.type);
  w.StringField("id", m.id, Omit::kEmpty);
  w.StringField("action", m.action, Omit::kEmpty);
  w.StringField("guidance", m.guidance, Omit::kEmpty);
  if (m.proof) {
    w.Key("proof");
    w.BeginObject();
    w.StringField("alg", m.proof->alg);
    Bytes(w, "sig", m.proof->sig);
    w.EndObject();
  }
  w.BoolField("notifications_deliverable", m.notifications_deliverable, Omit::kEmpty);
  if (m.notify_caps) {
    w.Key("notify_caps");
    Caps(w, *m.notify_caps);
  }
  w.EndObject();
  return w.Finish();
}

Result<Hello> DecodeHello(std::string_view body) {
  auto doc = ParseObject(body, "approval hello");
  if (!doc) return Fail(doc.error());
  Hello h;
  json::Fields f("approvalHello");
  f.String("type", &h.type)
      .Int("v", &h.v)
      .Custom("nonce", BytesInto(&h.nonce))
      .String("helper_version", &h.helper_version)
      .Custom("presence_key", OptionalInto(&h.presence_key,
                                           [](PresenceKey* k) {
                                             json::Fields kf("approvalPresenceKey");
                                             kf.String("alg", &k->alg)
                                                 .Custom("public", BytesInto(&k->pub))
                                                 .Custom("attestation", BytesInto(&k->attestation));
                                             return kf;
                                           }))
      .Bool("notifications_deliverable", &h.notifications_deliverable)
      .Custom("notify_caps", OptionalInto(&h.notify_caps, CapsFields));
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return h;
}

Result<Inbound> DecodeInbound(std::string_view body) {
  auto doc = ParseObject(body, "approval message");
  if (!doc) return Fail(doc.error());
  Inbound m;
  json::Fields f("approvalInbound");
  f.String("type", &m.type)
      .String("id", &m.id)
      .String("action", &m.action)
      .String("guidance", &m.guidance)
      .Custom("proof", OptionalInto(&m.proof,
                                    [](ProofFrame* p) {
                                      json::Fields pf("approvalProofFrame");
                                      pf.String("alg", &p->alg).Custom("sig", BytesInto(&p->sig));
                                      return pf;
                                    }))
      .Bool("notifications_deliverable", &m.notifications_deliverable)
      .Custom("notify_caps", OptionalInto(&m.notify_caps, CapsFields));
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return m;
}

Result<std::string> Encode(const AdminRequest& m) {
  json::Writer w;
  w.BeginObject();
  w.StringField("type", m.type);
  w.StringField("user_sid", m.user_sid, Omit::kEmpty);
  w.StringField("fingerprint", m.fingerprint, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<std::string> Encode(const AdminResponse& m) {
  json::Writer w;
  w.BeginObject();
  w.BoolField("ok", m.ok);
  w.StringField("error", m.error, Omit::kEmpty);
  if (!m.offers.empty()) {
    w.Key("offers");
    w.BeginArray();
    for (const Offer& o : m.offers) OfferJSON(w, o);
    w.EndArray();
  }
  if (m.approved) {
    w.Key("approved");
    OfferJSON(w, *m.approved);
  }
  w.IntField("launched", m.launched, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<AdminRequest> DecodeAdminRequest(std::string_view body) {
  auto doc = ParseObject(body, "admin request");
  if (!doc) return Fail(doc.error());
  AdminRequest m;
  json::Fields f("AdminRequest");
  f.String("type", &m.type).String("user_sid", &m.user_sid).String("fingerprint", &m.fingerprint);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return m;
}

Result<AdminResponse> DecodeAdminResponse(std::string_view body) {
  auto doc = ParseObject(body, "admin response");
  if (!doc) return Fail(doc.error());
  AdminResponse m;
  json::Fields f("AdminResponse");
  f.Bool("ok", &m.ok)
      .String("error", &m.error)
      .Custom("offers",
              [&m](const json::Value& v, const std::string& path) -> Status {
                m.offers.clear();
                if (v.IsNull()) return {};
                if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of offers"));
                for (json::Value e : v.Elements()) {
                  Offer o;
                  std::string at;
                  if (auto st = OfferFields(&o, &at).DecodeAt(e, path); !st) return st;
                  if (auto st = FinishOffer(&o, at); !st) return st;
                  m.offers.push_back(std::move(o));
                }
                return {};
              })
      .Custom("approved",
              [&m](const json::Value& v, const std::string& path) -> Status {
                if (v.IsNull()) {
                  m.approved.reset();
                  return {};
                }
                Offer o;
                std::string at;
                if (auto st = OfferFields(&o, &at).DecodeAt(v, path); !st) return st;
                if (auto st = FinishOffer(&o, at); !st) return st;
                m.approved = std::move(o);
                return {};
              })
      .Int("launched", &m.launched);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return m;
}

}  // namespace tovra::approval::pipe
