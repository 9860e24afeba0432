#include "internal/audit/builders.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "internal/json/writer.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

using json::Omit;

std::chrono::system_clock::time_point OrNow(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : t;
}

// The caller's time text when it parses as RFC 3339, else now.
std::chrono::system_clock::time_point TimeOfText(std::string_view text) {
  auto t = textfmt::ParseRFC3339(text);
  return t ? *t : std::chrono::system_clock::now();
}

Entry EventRow(std::string_view server_name, std::string_view type, std::string verdict,
               std::chrono::system_clock::time_point at, std::string body) {
  Entry e;
  e.timestamp = textfmt::FormatRFC3339Nano(at);
  e.server_name = std::string(server_name);
  e.direction = "event";
  e.method = std::string(type);
  e.verdict = std::move(verdict);
  e.arguments_json = std::move(body);
  return e;
}

Result<std::string> Body(json::Writer& w, std::string_view what) {
  auto text = w.Finish();
  if (!text) return Fail(Wrap(text.error(), fmt::format("audit: marshal {} event", what)));
  return text;
}

Result<Entry> AgentIdentEntry(std::string_view type, std::string_view time_text, json::Writer& w) {
  auto body = Body(w, "agentident");
  if (!body) return Fail(body.error());
  return EventRow("agentident", type, "observed", TimeOfText(time_text), std::move(*body));
}

}  // namespace

Result<Entry> AgentIdentTreeLiveEntry(const AgentIdentTreeLiveEvent& ev) {
  if (ev.type != "AGENT_IDENT_TREE_LIVE") {
    return Fail(Errorf("audit: {} is not an agentident tree-live event type", textfmt::QuoteText(ev.type)));
  }
  if (ev.trigger != "model_contact" && ev.trigger != "hook_frame") {
    return Fail(Errorf("audit: {} is not an agentident tree-live trigger", textfmt::QuoteText(ev.trigger)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.StringField("trigger", ev.trigger);
  w.StringField("platform", ev.platform);
  w.StringField("tier", ev.tier);
  w.IntField("root_pid", ev.root_pid);
  w.IntField("root_start_us", ev.root_start_us);
  w.StringField("at", ev.at);
  w.EndObject();
  return AgentIdentEntry(ev.type, ev.at, w);
}

Result<Entry> AgentIdentAdoptedEntry(const AgentIdentAdoptedEvent& ev) {
  if (ev.type != "AGENT_IDENT_ADOPTED") {
    return Fail(Errorf("audit: {} is not an agentident adopted event type", textfmt::QuoteText(ev.type)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.StringField("platform", ev.platform);
  w.StringField("tier", ev.tier);
  w.StringField("lane", ev.lane);
  w.BoolField("boundary_talker", ev.boundary_talker);
  w.IntField("root_pid", ev.root_pid);
  w.IntField("root_start_us", ev.root_start_us);
  w.StringField("adopted_at", ev.adopted_at);
  w.EndObject();
  return AgentIdentEntry(ev.type, ev.adopted_at, w);
}

Result<Entry> AgentIdentFirstHookFrameEntry(const AgentIdentFirstHookFrameEvent& ev) {
  if (ev.type != "AGENT_IDENT_FIRST_HOOK_FRAME") {
    return Fail(Errorf("audit: {} is not an agentident first-hook-frame event type", textfmt::QuoteText(ev.type)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.IntField("root_pid", ev.root_pid);
  w.IntField("root_start_us", ev.root_start_us);
  w.StringField("declared_platform", ev.declared_platform);
  w.StringField("tier_after", ev.tier_after);
  w.StringField("at", ev.at);
  w.EndObject();
  return AgentIdentEntry(ev.type, ev.at, w);
}

Result<Entry> ApprovalEntry(const ApprovalEvent& ev) {
  static constexpr std::array<std::string_view, 5> kTypes = {
      "APPROVAL_REQUESTED", "APPROVAL_DECIDED", "APPROVAL_GRANT_CONSUMED", "APPROVAL_KEY_ENROLLED",
      "APPROVAL_KEY_RESET"};
  if (std::find(kTypes.begin(), kTypes.end(), ev.type) == kTypes.end()) {
    return Fail(Errorf("audit: {} is not an approval event type", textfmt::QuoteText(ev.type)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.StringField("request_id", ev.request_id, Omit::kEmpty);
  w.StringField("status", ev.status, Omit::kEmpty);
  w.StringField("reason", ev.reason, Omit::kEmpty);
  w.StringField("console_user", ev.console_user, Omit::kEmpty);
  w.StringField("os_session", ev.os_session, Omit::kEmpty);
  w.StringField("harness", ev.harness, Omit::kEmpty);
  w.StringField("tool", ev.tool, Omit::kEmpty);
  w.StringField("decided_by", ev.decided_by, Omit::kEmpty);
  w.StringField("method", ev.method, Omit::kEmpty);
  w.StringField("user", ev.user, Omit::kEmpty);
  w.StringField("alg", ev.alg, Omit::kEmpty);
  w.BoolField("attested", ev.attested, Omit::kEmpty);
  w.StringField("fingerprint", ev.fingerprint, Omit::kEmpty);
  w.StringField("actor", ev.actor, Omit::kEmpty);
  w.IntField("cancelled", ev.cancelled, Omit::kEmpty);
  w.EndObject();
  auto body = Body(w, "approval");
  if (!body) return Fail(body.error());
  std::string verdict;
  if (ev.type == "APPROVAL_KEY_RESET") {
    verdict = "reset";
  } else if (ev.type == "APPROVAL_KEY_ENROLLED") {
    verdict = "enrolled";
  } else {
    verdict = ev.status.empty() ? "recorded" : ev.status;
  }
  Entry e = EventRow("approval_broker", ev.type, std::move(verdict), OrNow(ev.at), std::move(*body));
  if (!ev.harness.empty()) e.agent_name = ev.harness;
  return e;
}

Result<Entry> HookCoverageEntry(const HookCoverageEvent& ev) {
  const bool closed = ev.type == "HOOK_COVERAGE_GAP_CLOSED";
  if (!closed && ev.type != "HOOK_COVERAGE_GAP_OPENED") {
    return Fail(Errorf("audit: {} is not a hook-coverage event type", textfmt::QuoteText(ev.type)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.StringField("session_id", ev.session_id);
  w.StringField("platform", ev.platform);
  w.IntField("uncovered_calls", ev.uncovered_calls);
  if (!ev.tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const std::string& t : ev.tools) w.String(t);
    w.EndArray();
  }
  w.IntField("window_seconds", ev.window_seconds, Omit::kEmpty);
  w.StringField("opened_at", ev.opened_at, Omit::kEmpty);
  w.IntField("duration_seconds", ev.duration_seconds, Omit::kEmpty);
  w.EndObject();
  auto body = Body(w, "hook-coverage");
  if (!body) return Fail(body.error());
  Entry e = EventRow("hook_coverage", ev.type, closed ? "gap_closed" : "gap_opened", OrNow(ev.at), std::move(*body));
  if (!ev.session_id.empty()) e.session_id = ev.session_id;
  if (!ev.platform.empty()) e.agent_name = ev.platform;
  return e;
}

Result<Entry> HookUnevaluatedEntry(const HookUnevaluatedEvent& ev) {
  if (ev.type != "HOOK_UNEVALUATED_DRAINED") {
    return Fail(Errorf("audit: {} is not a hook-unevaluated event type", textfmt::QuoteText(ev.type)));
  }
  json::Writer w;
  w.BeginObject();
  w.StringField("type", ev.type);
  w.Key("by_reason");
  if (ev.by_reason) {
    w.BeginObject();
    for (const auto& [reason, n] : *ev.by_reason) w.UintField(reason, n);  // std::map: keys sorted
    w.EndObject();
  } else {
    w.Null();
  }
  w.UintField("rows", ev.rows);
  w.UintField("malformed", ev.malformed, Omit::kEmpty);
  w.StringField("first", ev.first, Omit::kEmpty);
  w.StringField("last", ev.last, Omit::kEmpty);
  if (ev.daemon_gap_seconds) w.IntField("daemon_gap_seconds", *ev.daemon_gap_seconds);
  w.BoolField("startup", ev.startup, Omit::kEmpty);
  w.EndObject();
  auto body = Body(w, "hook-unevaluated");
  if (!body) return Fail(body.error());
  return EventRow("hook_unevaluated", ev.type, "unevaluated", OrNow(ev.at), std::move(*body));
}

}  // namespace tovra::audit
