#include "internal/hookrecord/audit_row.h"

#include <cctype>
#include <map>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/hookrecord/pack_evidence.h"
#include "internal/hookverdict/shapes.h"
#include "internal/ids/event_id.h"
#include "internal/ids/name_uuid.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textutil/cut.h"
#include "internal/log/escape.h"

namespace tovra::hookrecord {
namespace {

constexpr std::string_view kAuditActionType = "MCP_TOOL_CALL";

struct AuditReasons {
  drops::Reason db_absent = drops::Analysis("hook_audit_skipped", "audit_db_absent");
  drops::Reason insert_failed = drops::Analysis("hook_audit_skipped", "audit_insert_failed");
};
const AuditReasons& Reasons() {
  static const AuditReasons r;
  return r;
}

// RFC 4122's URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr ids::UUIDBytes kNamespaceURL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                          0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

bool IsUUIDText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Cut(std::string_view s, std::size_t n) { return textutil::TruncateWithEllipsis(s, static_cast<std::int64_t>(n)); }

// An agent-supplied label: valid UTF-8, at most 128 bytes (125 and "…").
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  bool in_bad_run = false;
  while (!s.empty()) {
    const std::size_t n = log::ValidUtf8Length(s);
    if (n == 0) {
      if (!in_bad_run) out += "\uFFFD";
      in_bad_run = true;
      s.remove_prefix(1);
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string AgentLabel(std::string_view s) {
  std::string valid = ToValidUTF8(s);
  if (valid.size() <= 128) return valid;
  return valid.substr(0, textutil::CutIndex(valid, 125)) + "\u2026";
}

// A document value: raw JSON text, already capped.
using ArgMap = std::map<std::string, std::string>;

void WriteCapped(json::Writer& w, const json::Value& v) {
  if (v.IsString()) {
    w.String(Cut(v.String(), kArgTextCap));
  } else if (v.IsObject()) {
    // Keys in byte order at every depth, as a map encodes them.
    std::map<std::string, json::Value> sorted;
    for (const json::Member& m : v.Members()) sorted.insert_or_assign(std::string(m.key), m.value);
    w.BeginObject();
    for (const auto& [k, x] : sorted) {
      w.Key(k);
      WriteCapped(w, x);
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.BeginArray();
    for (const json::Value& x : v.Elements()) WriteCapped(w, x);
    w.EndArray();
  } else if (v.IsNumber()) {
    // Numbers pass through a 64-bit float, as the decoded map holds them.
    auto d = v.Double();
    if (d) {
      w.Double(*d);
    } else {
      w.Number(v.NumberText());
    }
  } else {
    w.WriteValue(v);
  }
}

std::string Encode(const ArgMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, raw] : m) {
    w.Key(k);
    w.Raw(raw);
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string();
}

std::string StringJSON(std::string_view s) {
  json::Writer w;
  w.String(s);
  auto out = w.Finish();
  return out ? *out : std::string("\"\"");
}

std::string ListJSON(const std::vector<std::string>& xs) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& x : xs) w.String(x);
  w.EndArray();
  auto out = w.Finish();
  return out ? *out : std::string("[]");
}

std::string ReduceHookArgs(const ArgMap& m, std::size_t encoded) {
  ArgMap r;
  r["args_reduced_from_bytes"] = std::to_string(encoded);
  for (std::string_view k : {"command", "file_path", "canonical_path", "cwd", "error_message", "failure_type", "_truncated"}) {
    if (auto it = m.find(std::string(k)); it != m.end()) r[it->first] = it->second;
  }
  std::string out = Encode(r);
  return out.empty() ? std::string(R"({"args_reduced":true})") : out;
}

}  // namespace

std::string HookArgumentsJSON(bool log_bodies, const hookwire::Event& e) {
  ArgMap m;
  if (!e.tool_input.empty() && json::Valid(e.tool_input)) {
    auto doc = json::Parse(e.tool_input);
    if (doc) {
      const json::Value root = doc->Root();
      if (!root.IsObject()) return e.tool_input;
      for (const json::Member& mem : root.Members()) {
        json::Writer w;
        WriteCapped(w, mem.value);
        if (auto t = w.Finish()) m.insert_or_assign(std::string(mem.key), *t);
      }
    }
  }
  auto put = [&m](std::string_view k, std::string raw) { m.insert_or_assign(std::string(k), std::move(raw)); };
  if (log_bodies && !e.user_prompt.empty()) put("prompt", StringJSON(Cut(e.user_prompt, kArgTextCap)));
  if (log_bodies && !e.agent_text.empty()) put("text", StringJSON(Cut(e.agent_text, kArgTextCap)));
  if (!e.model.empty()) put("model", StringJSON(e.model));
  if (!e.model_id.empty()) put("model_id", StringJSON(e.model_id));
  if (e.input_tokens > 0) put("input_tokens", std::to_string(e.input_tokens));
  if (e.output_tokens > 0) put("output_tokens", std::to_string(e.output_tokens));
  if (e.exit_code) put("exit_code", std::to_string(*e.exit_code));
  if (!e.harness_agent_id.empty()) put("harness_agent_id", StringJSON(AgentLabel(e.harness_agent_id)));
  if (!e.harness_agent_type.empty()) put("harness_agent_type", StringJSON(AgentLabel(e.harness_agent_type)));
  if (!e.truncated.empty()) put("_truncated", ListJSON(e.truncated));
  if (!e.permission_mode.empty()) put("permission_mode", StringJSON(e.permission_mode));
  if (!e.generation_id.empty()) put("generation_id", StringJSON(e.generation_id));
  if (!e.generation_id.empty() && e.turn_index > 0) put("turn_index", std::to_string(e.turn_index));
  if (!e.tool_use_id.empty()) put("tool_use_id", StringJSON(Cut(e.tool_use_id, kArgIDCap)));
  if (e.duration_ms > 0) put("duration_ms", std::to_string(e.duration_ms));
  if (!e.transcript_path.empty()) put("transcript_path", StringJSON(Cut(e.transcript_path, kArgIDCap)));
  if (!e.error_message.empty()) put("error_message", StringJSON(Cut(e.error_message, kArgTextCap)));
  if (!e.failure_type.empty()) put("failure_type", StringJSON(e.failure_type));
  if (e.is_interrupt) put("is_interrupt", "true");
  if (!e.edit_diff.empty() && json::Valid(e.edit_diff)) {
    if (e.edit_diff.size() > kArgTextCap) {
      put("edits_truncated_bytes", std::to_string(e.edit_diff.size()));
    } else {
      json::Writer w;
      w.Raw(e.edit_diff);
      if (auto t = w.Finish()) put("edits", *t);
    }
  }
  if (!e.declared_command.empty() && !m.contains("command")) put("command", StringJSON(Cut(e.declared_command, kArgTextCap)));
  if (!e.canonical_paths.empty()) {
    const std::string& first = e.canonical_paths.front();
    if (auto it = m.find("file_path"); it != m.end()) {
      if (it->second != StringJSON(first)) put("canonical_path", StringJSON(first));
    } else {
      put("file_path", StringJSON(first));
    }
    if (e.canonical_paths.size() > 1) put("file_paths", ListJSON(e.canonical_paths));
  }
  if (!e.cwd.empty()) put("cwd", StringJSON(Cut(e.cwd, kArgTextCap)));
  if (m.empty()) return "{}";
  std::string out = Encode(m);
  if (out.empty()) return "{}";
  if (out.size() <= kArgumentsCap) return out;
  return ReduceHookArgs(m, out.size());
}

std::string AuditVerdictWord(const hookwire::Event& evt, const hookwire::Verdict& v) {
  std::string word = EqualFold(evt.decision, "block") ? "deny" : EqualFold(evt.decision, "failed") ? "failed" : "allow";
  if (evt.phase != "post") {
    if (v.ShouldBlock()) {
      word = "denied";
    } else if (v.ShouldAsk()) {
      word = "pending";
    }
  }
  return word;
}

std::string StableEventID(std::string_view text) {
  if (text.empty()) return ids::NewEventID();
  if (IsUUIDText(text)) return std::string(text);
  return ids::NameUUIDv5(kNamespaceURL, "tovra:event:" + std::string(text));
}

logthrottle::Table& AuditDropLines() {
  static auto* t = new logthrottle::Table(kAuditDropLineInterval);
  return *t;
}

std::string HookIntentRowKey(const hooklistener::HookIntentEnvelope& env) {
  return env.primary_event_id + ":hook-intent" + (env.evt.phase == "post" ? ":post" : "");
}

std::optional<audit::Entry> BuildHookAuditEntry(const SessionLookup& lookup, bool log_bodies,
                                                const hooklistener::HookIntentEnvelope& env, const RowMask& mask) {
  const hookwire::Event& e = env.evt;
  if (e.tool_name.empty()) return std::nullopt;
  audit::Entry row;
  row.server_name = "agent_hook";
  row.direction = "request";
  row.method = "tools/call";
  row.timestamp = textfmt::FormatRFC3339Nano(e.ts.value_or(std::chrono::system_clock::now()));
  row.tool_name = hookverdict::IsNarrativeTool(e.tool_name) ? e.tool_name : "tool:" + e.tool_name;
  std::string args = HookArgumentsJSON(log_bodies, e);
  if (!args.empty() && mask) {
    args = mask(args);
    if (!json::Valid(args)) args = StringJSON(args);
  }
  if (!args.empty()) row.arguments_json = std::move(args);
  if (!e.tool_output.empty()) {
    row.response_json = Cut(e.tool_output, kResponseCap);
    if (mask) row.response_json = mask(*row.response_json);
  }
  row.verdict = AuditVerdictWord(e, env.verdict);
  row.agent_name = e.platform.empty() ? std::string("unknown") : e.platform;
  std::optional<std::string> session;
  if (env.anchor_pid >= 1 && lookup) session = lookup(env.anchor_pid);
  if (!session && !e.session_id.empty()) session = e.session_id;
  row.session_id = std::move(session);
  if (env.anchor_pid >= 1) row.process_pid = env.anchor_pid;
  const std::string key = HookIntentRowKey(env);
  row.tool_use_id = key;
  row.cloud_event_id = StableEventID(key);
  if (auto refs = HookPackAuditRefs(env)) row.compliance_refs = std::move(*refs);
  return row;
}

void WriteHookAudit(audit::DB* db, const SessionLookup& lookup, bool log_bodies,
                    const hooklistener::HookIntentEnvelope& env, const RowMask& mask) {
  if (db == nullptr) {
    drops::Record(Reasons().db_absent, kAuditActionType);
    return;
  }
  std::optional<audit::Entry> row = BuildHookAuditEntry(lookup, log_bodies, env, mask);
  if (!row) return;
  // The builder may run more than once, so it hands out copies of its row.
  const std::size_t held = audit::HeldBytes(*row);
  Status st =
      db->InsertAtomic([r = std::move(*row)](std::string_view) -> Result<audit::Entry> { return r; }, held);
  if (!st) {
    const drops::Reason& reason = Reasons().insert_failed;
    drops::Record(reason, kAuditActionType);
    // A writer that cannot keep up refuses every row: one line per 10 s,
    // with the number refused since the last one.
    const logthrottle::Throttle::Admission a = AuditDropLines().Allow(reason.Name());
    if (!a.admitted) return;
    log::Warn("hook: local audit row lost ({}) \u2014 tovra replay is blind to this tool call{}", st.error(),
              logthrottle::SuppressedSuffix(a.suppressed, kAuditDropLineInterval));
  }
}

}  // namespace tovra::hookrecord
