#include "internal/otelrecv/mapping.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "internal/drops/default.h"
#include "internal/ids/event_id.h"
#include "internal/json/writer.h"
#include "internal/otelrecv/drop_reasons.h"
#include "internal/textfmt/space.h"
#include "internal/textutil/cut.h"
#include "internal/unisession/session_ids.h"

namespace tovra::otelrecv {
namespace {

// Each nesting level escapes the texts below it, so a text can double per
// level: every value's text is cut at kValueTextCap, and the texts written
// for one attribute list share one budget, past which values are empty.
struct Budget {
  std::int64_t left = kValueWorkBudget;
};

std::string ValueText(const otlp_common::AnyValue& v, int depth, Budget& b);

std::string Spend(std::string text, Budget& b) {
  if (static_cast<std::int64_t>(text.size()) > kValueTextCap) text.resize(textutil::CutIndex(text, kValueTextCap));
  b.left -= static_cast<std::int64_t>(text.size());
  return text;
}

// Keys in byte order, every value a string; compact and HTML-safe.
std::string JSONObjectOf(const TextMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  auto t = w.Finish();
  return t ? *t : std::string();
}

std::string ArrayText(const otlp_common::ArrayValue& a, int depth, Budget& b) {
  json::Writer w;
  w.BeginArray();
  for (const auto& e : a.values()) {
    if (static_cast<std::int64_t>(w.Text().size()) > kValueTextCap) break;
    w.String(ValueText(e, depth + 1, b));
  }
  w.EndArray();
  auto t = w.Finish();
  return t ? *t : std::string("[]");
}

std::string KVListText(const otlp_common::KeyValueList& l, int depth, Budget& b) {
  TextMap m;
  std::int64_t size = 0;
  for (const auto& kv : l.values()) {
    if (size > kValueTextCap) break;
    std::string& slot = m[kv.key()];
    slot = kv.has_value() ? ValueText(kv.value(), depth + 1, b) : "";
    size += static_cast<std::int64_t>(kv.key().size() + slot.size());
  }
  return JSONObjectOf(m);
}

std::string ValueText(const otlp_common::AnyValue& v, int depth, Budget& b) {
  if (depth > kMaxValueDepth || b.left <= 0) return "";
  switch (v.value_case()) {
    case otlp_common::AnyValue::kStringValue: return Spend(v.string_value(), b);
    case otlp_common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case otlp_common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case otlp_common::AnyValue::kDoubleValue: return FormatDouble(v.double_value());
    case otlp_common::AnyValue::kBytesValue: return Spend(v.bytes_value(), b);
    case otlp_common::AnyValue::kArrayValue: return Spend(ArrayText(v.array_value(), depth, b), b);
    case otlp_common::AnyValue::kKvlistValue: return Spend(KVListText(v.kvlist_value(), depth, b), b);
    default: return "";
  }
}

std::string Get(const TextMap& m, std::string_view k) {
  auto it = m.find(std::string(k));
  return it == m.end() ? std::string() : it->second;
}

std::string FirstOf(const TextMap& m, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = Get(m, k); !v.empty()) return v;
  }
  return {};
}

cloud::EventTime FromNanos(std::uint64_t ns) {
  cloud::EventTime t;
  t.unix_seconds = static_cast<std::int64_t>(ns / 1000000000ULL);
  t.nanos = static_cast<std::int32_t>(ns % 1000000000ULL);
  return t;
}

struct Join {
  std::string session_id, state, unjoined;
};

Join ResolveSessionID(const TextMap& a, SessionResolver* sessions, const Peer& sender, const SenderSession& s,
                      std::string_view action_type) {
  const std::string claim = FirstOf(a, {"session.id", "conversation.id", "gen_ai.conversation.id"});
  if (claim.empty()) return {};
  const Reasons& R = DropReasons();
  const drops::Reason* why = nullptr;
  std::string_view name;
  if (sessions == nullptr) {
    why = &R.no_resolver, name = "no_resolver";
  } else if (sender.pid == 0) {
    why = &R.peer_unresolved, name = "peer_unresolved";
  } else if (s.ended_mismatch) {
    why = &R.ended_root_mismatch, name = "ended_root_mismatch";
  } else if (s.state.empty()) {
    why = &R.peer_untracked, name = "peer_untracked";
  } else if (sessions->JudgeHarnessClaim(claim, s.root_pid, s.session_id) == unisession::HarnessClaim::kOthers) {
    why = &R.session_id_not_peer, name = "session_id_not_peer";
  }
  if (why == nullptr) return Join{unisession::CloudSessionUUID(s.session_id), s.state, ""};
  drops::Record(*why, action_type);
  return Join{unisession::CloudSessionUUID(claim), "unjoined", std::string(name)};
}

std::map<std::string, std::string> BuildLabels(std::string_view event_name, const TextMap& a, const TextMap& res,
                                               const Join& j, std::int64_t pid, std::string_view platform_source,
                                               std::string_view action_type) {
  std::map<std::string, std::string> l;
  l["event_name"] = std::string(event_name);
  if (auto raw = Get(a, "session.id"); !raw.empty()) {
    std::string_view t = textfmt::TrimSpace(raw);
    if (!t.empty() && t.size() <= 128) {
      l["otel.session.id"] = std::string(t);
    } else {
      drops::Record(DropReasons().session_id_oversize, action_type);
    }
  }
  if (!j.state.empty()) l["otel.session.join"] = j.state;
  if (!j.unjoined.empty()) l["otel.session.unjoined"] = j.unjoined;
  if (!platform_source.empty()) l["platform_source"] = std::string(platform_source);
  if (pid != 0) l["process_pid"] = std::to_string(pid);
  for (auto k : {"user.id", "organization.id", "app.version", "terminal.type"}) {
    if (auto v = Get(a, k); !v.empty()) l[k] = v;
  }
  for (auto k : {"service.name", "service.version"}) {
    if (auto v = Get(res, k); !v.empty()) l[k] = v;
  }
  l["otel.sender"] = pid > 0 ? "peer_resolved" : "peer_unresolved";
  return l;
}

cloud::TovraEvent StartEvent(std::string_view org_id, cloud::EventTime ts, std::string action_type) {
  cloud::TovraEvent e;
  e.schema_version = 2;
  e.event_id = ids::NewEventID();
  e.org_id = std::string(org_id);
  e.timestamp = ts;
  e.source = "otel";
  e.action_type = std::move(action_type);
  return e;
}

}  // namespace

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

TextMap AttrsToStringMap(const google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& kvs) {
  TextMap m;
  Budget b;
  for (const auto& kv : kvs) {
    if (kv.key().empty()) continue;
    m[kv.key()] = kv.has_value() ? ValueText(kv.value(), 1, b) : "";
  }
  return m;
}

std::string AnyValueToString(const otlp_common::AnyValue& v) {
  Budget b;
  return ValueText(v, 1, b);
}

std::string_view NormalizeEvent(std::string_view name) {
  for (std::string_view p : {"claude_code.", "claude_code_", "codex.", "codex_", "gemini_cli.", "gemini."}) {
    if (name.starts_with(p)) name.remove_prefix(p.size());
  }
  return name;
}

std::string ActionForEvent(std::string_view name) {
  const std::string_view n = NormalizeEvent(name);
  if (n == "api_error") return "API_ERROR";
  if (n == "api_request") return "API_CALL";
  if (n == "tool_result") return "TOOL_RESULT";
  if (n == "user_prompt") return "LLM_USER_PROMPT";
  if (n == "tool_decision") return "TOOL_DECISION";
  if (n == "assistant_response") return "LLM_ASSISTANT_TEXT";
  return "OTEL_EVENT";
}

std::optional<cloud::TovraEvent> MapLogRecord(const TextMap& resource, const otlp_logs::LogRecord& rec,
                                              std::string_view org_id, SessionResolver* sessions,
                                              const Peer& sender) {
  TextMap a = AttrsToStringMap(rec.attributes());
  std::string name = Get(a, "event.name");
  if (name.empty()) name = rec.event_name();
  if (name.empty()) return std::nullopt;
  std::string action = ActionForEvent(name);
  const SenderSession s = LookupSender(sessions, sender);
  auto [platform, source] = PlatformFor(resource, action, s);
  cloud::EventTime ts = rec.time_unix_nano() != 0           ? FromNanos(rec.time_unix_nano())
                        : rec.observed_time_unix_nano() != 0 ? FromNanos(rec.observed_time_unix_nano())
                                                              : cloud::EventTime::Now();
  cloud::TovraEvent e = StartEvent(org_id, ts, action);
  e.tool_name = Get(a, "tool_name");
  e.model = Get(a, "model");
  e.platform = platform;
  const Join j = ResolveSessionID(a, sessions, sender, s, action);
  e.session_id = j.session_id;
  if (rec.has_body()) {
    const std::string body = AnyValueToString(rec.body());
    if (std::string_view t = textfmt::TrimSpace(body); !t.empty()) a["_body"] = std::string(t);
  }
  if (!a.empty()) e.arguments = JSONObjectOf(a);
  e.labels = BuildLabels(name, a, resource, j, sender.pid, source, action);
  return e;
}

std::optional<cloud::TovraEvent> MapSpan(const TextMap& resource, const otlp_trace::Span& span,
                                         std::string_view org_id, SessionResolver* sessions, const Peer& sender) {
  if (span.name().empty()) return std::nullopt;
  TextMap a = AttrsToStringMap(span.attributes());
  std::string action = ActionForEvent(span.name());
  const SenderSession s = LookupSender(sessions, sender);
  auto [platform, source] = PlatformFor(resource, action, s);
  const Join j = ResolveSessionID(a, sessions, sender, s, action);
  cloud::EventTime ts = span.start_time_unix_nano() != 0 ? FromNanos(span.start_time_unix_nano())
                        : span.end_time_unix_nano() != 0 ? FromNanos(span.end_time_unix_nano())
                                                          : cloud::EventTime::Now();
  cloud::TovraEvent e = StartEvent(org_id, ts, action);
  e.tool_name = FirstOf(a, {"tool_name", "function_name", "gen_ai.tool.name"});
  e.model = FirstOf(a, {"model", "gen_ai.request.model", "gen_ai.response.model"});
  e.platform = platform;
  e.session_id = j.session_id;
  a["_span.name"] = span.name();
  e.arguments = JSONObjectOf(a);
  e.labels = BuildLabels(span.name(), a, resource, j, sender.pid, source, action);
  return e;
}

std::string_view EventName(const cloud::TovraEvent& e) {
  auto it = e.labels.find("event_name");
  return it == e.labels.end() ? std::string_view() : std::string_view(it->second);
}

bool SessionAttributed(const cloud::TovraEvent& e) {
  auto it = e.labels.find("otel.session.join");
  return it != e.labels.end() && (it->second == "tracked" || it->second == "ended");
}

bool SessionClaimQuarantined(const cloud::TovraEvent& e) {
  auto it = e.labels.find("otel.session.unjoined");
  return it != e.labels.end() && it->second == "session_id_not_peer";
}

}  // namespace tovra::otelrecv
