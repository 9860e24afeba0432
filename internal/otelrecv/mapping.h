// One admitted log record or span as one cloud event: the action type from
// the event or span name, the session join against the sender's own session,
// time, tool, model and platform, every attribute as text in the arguments,
// and the labels that say how the session was (or was not) joined. Stateless;
// safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/cloud/event.h"
#include "internal/otelrecv/peer.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace tovra::otelrecv {

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace otlp_trace = ::opentelemetry::proto::trace::v1;

using TextMap = std::map<std::string, std::string>;

// The deepest value nesting any walker here follows; the decoders refuse
// deeper messages before they get here.
inline constexpr int kMaxValueDepth = 100;
// Nested values escape the texts below them, so without bounds a small
// record could grow its text exponentially: one value's text is cut at
// kValueTextCap bytes, and the texts of one attribute list (or one body)
// together may take kValueWorkBudget bytes, past which values are empty.
inline constexpr std::int64_t kValueTextCap = 1 << 20;
inline constexpr std::int64_t kValueWorkBudget = 64 << 20;

TextMap AttrsToStringMap(const google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& kvs);
std::string AnyValueToString(const otlp_common::AnyValue& v);
// The shortest text that reads back as v: exponent form below 1e-4 and from
// 1e6 up ("1e+06"), plain otherwise; "NaN", "+Inf", "-Inf".
std::string FormatDouble(double v);

// The event name stripped of the agents' prefixes, each tested once in turn.
std::string_view NormalizeEvent(std::string_view name);
std::string ActionForEvent(std::string_view name);

// None for a record without an event name.
std::optional<cloud::TovraEvent> MapLogRecord(const TextMap& resource, const otlp_logs::LogRecord& rec,
                                              std::string_view org_id, SessionResolver* sessions,
                                              const Peer& sender);
// None for a span with an empty name.
std::optional<cloud::TovraEvent> MapSpan(const TextMap& resource, const otlp_trace::Span& span,
                                         std::string_view org_id, SessionResolver* sessions, const Peer& sender);

// What the hook fold reads of a mapped event's labels.
std::string_view EventName(const cloud::TovraEvent& e);
bool SessionAttributed(const cloud::TovraEvent& e);
bool SessionClaimQuarantined(const cloud::TovraEvent& e);

}  // namespace tovra::otelrecv
