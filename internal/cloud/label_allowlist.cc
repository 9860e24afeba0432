#include "internal/cloud/label_allowlist.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <utf8proc.h>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/textfmt/utf8.h"

namespace tovra::cloud {
namespace {

using Bound = std::function<bool(std::string_view)>;

constexpr std::array<std::string_view, 50> kPlatforms{
    "claude-code", "claude-desktop", "cursor", "codex", "gemini-cli", "antigravity", "copilot",
    "aider", "nanoclaw", "unknown", "copilot-cli", "kimi-code", "mistral-vibe", "codebuddy",
    "qwen-code", "grok-cli", "codewhale", "hermes-agent", "openhands", "letta-code", "grok-build",
    "factory-droid", "trae", "kiro", "augment", "ibm-bob", "qoder", "devin", "tabnine",
    "m365-copilot", "windsurf", "cline", "goose", "opencode", "bolt", "lovable", "v0", "sweep",
    "gpt-engineer", "smol-developer", "mentat", "pi", "amp", "continue", "pearai", "void", "zed",
    "claude-browser-ext", "openclaw", "open-interpreter",
};

constexpr std::array<std::string_view, 160> kAllowList{
    "cap.v", "cap.seq", "cap.seq_epoch", "cap.seq_src", "cap.resp", "cap.blk", "cap.turn",
    "cap.turn_ord", "cap.spawn", "cap.root", "cap.link", "cap.parse", "cap.parser", "cap.eff",
    "cap.noText", "actual_action", "addr", "agent_asserted_by", "agent_id", "agent_ref",
    "agent_tier", "agent_name", "approval_route", "args_hash", "argv_count", "argv_unavailable",
    "attr_confidence", "binary_hash", "caller_signing_id", "caller_process_name", "caller_cdhash",
    "canon_error", "canon_schema", "cdhash", "catalog_overflow", "child_process",
    "child_session_id", "class", "classification_mask_failed_closed", "classification_masked",
    "classification_masking_disabled", "coalesce_overflow_keys_min", "coalesce_overflow_keys",
    "console_user", "constraint_field", "constraint_op", "count", "count_declared", "count_delete",
    "count_fork", "count_exec", "count_read", "count_rename", "count_write", "decision",
    "declared_platform", "declared_tool_use_ids", "desc_changed", "desc_signals", "direction",
    "distinct_paths", "distinct_paths_min", "divergence_type", "emit_reason", "enforced_outcome",
    "enforcement_action", "engine_version", "evaluator_failure", "event_hash", "event_id_scheme",
    "exec_identity", "extension_pid", "finding_family", "first_ts_ms", "flows_completed",
    "flows_started", "fork_edges", "frame_id", "frameworks", "harness_agent_id",
    "harness_agent_type", "harness_session_id", "hook_decision", "hook_input_truncated",
    "hook_words_mismatch", "hook_phase", "host", "http_status", "identification_source",
    "inherited", "injected_context_count", "input_fidelity", "input_fidelity_reason",
    "input_tokens", "is_platform_binary", "judges_agree", "kept_raw_reason", "kernel_event",
    "lane", "last_ts_ms", "latency_ms", "layer", "level", "os", "otel.session.id",
    "otel.session.join", "otel.session.unjoined", "output_tokens", "pack_mode", "pack_serial",
    "parent_session_id", "path_hash", "pid", "pid_samples_truncated", "pid_samples", "platform",
    "platform_source", "policy_hash", "policy_id", "policy_name", "policy_scope", "policy_verb",
    "port", "ppid", "prefix_depth", "process_name", "process_pid", "provider", "raw_event_count",
    "reason", "remote_ip", "rollup", "rule_id", "sample_truncated", "schema_changed",
    "scope_decision", "scope_gap", "scope_reasons", "scope_signals", "score", "scoring_source",
    "severity", "shadow_mode", "shadow_reason", "signing_id", "size", "spawn_type", "spawned_by",
    "summary", "summary_key", "summary_version", "team_id", "tool_class", "tool_use_id",
    "trace_id", "user", "username", "window_end_ms", "window_start_ms", "words_source",
};

// The fixed list from which the handshake keys are taken.
constexpr std::array<std::string_view, 32> kHandshakeKeys{
    "actual_action", "argv_unavailable", "caller_cdhash", "caller_process_name",
    "caller_signing_id", "catalog_overflow", "cdhash", "class", "coalesce_overflow_keys",
    "coalesce_overflow_keys_min", "count", "count_declared", "count_exec", "count_fork",
    "declared_tool_use_ids", "desc_changed", "emit_reason", "event_id_scheme", "exec_identity",
    "finding_family", "fork_edges", "is_platform_binary", "kept_raw_reason", "layer",
    "pid_samples", "pid_samples_truncated", "reason", "schema_changed", "score", "severity",
    "summary_key", "team_id",
};

// ---- predicates ------------------------------------------------------------

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Unicode "printable": letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// White space in the Unicode sense.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Calls f on every character of a valid UTF-8 text; false when the text is
// not valid UTF-8 or f refuses a character.
template <class F>
bool EachRune(std::string_view s, F&& f) {
  while (!s.empty()) {
    const textfmt::DecodedRune d = textfmt::DecodeRune(s);
    if (!d.valid || !f(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

Bound OneOf(std::initializer_list<std::string_view> values) {
  return [set = std::vector<std::string_view>(values)](std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
}

bool OneOfPlatformNames(std::string_view v) {
  return std::find(kPlatforms.begin(), kPlatforms.end(), v) != kPlatforms.end();
}
Bound OneOfPlatforms() { return OneOfPlatformNames; }

// The text is exactly what printing the parsed integer gives.
template <class T>
bool CanonicalInteger(std::string_view v, T* out) {
  if (v.empty() || v.size() > 20) return false;
  T x{};
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  if (std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)) != v) return false;
  *out = x;
  return true;
}

Bound IntegerWithin(std::int64_t low, std::int64_t high) {
  return [low, high](std::string_view v) {
    std::int64_t x = 0;
    return CanonicalInteger(v, &x) && x >= low && x <= high;
  };
}

Bound Utf8Within(std::size_t n) {
  return [n](std::string_view v) { return v.size() <= n && textfmt::ValidUTF8(v); };
}

bool LowerHexRun(std::string_view v, std::size_t n) {
  return v.size() == n && std::all_of(v.begin(), v.end(), IsLowerHex);
}

Bound LowerHexN(std::size_t n) {
  return [n](std::string_view v) { return LowerHexRun(v, n); };
}

// A canonical integer in the signed or else the unsigned 64-bit range.
bool CanonicalInt64OrUint64(std::string_view v) {
  std::int64_t s = 0;
  if (CanonicalInteger(v, &s)) return true;
  std::uint64_t u = 0;
  return CanonicalInteger(v, &u);
}

bool CanonicalUUID(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !IsLowerHex(v[i])) return false;
  }
  return true;
}

bool LowerHexSHA256(std::string_view v) { return LowerHexRun(v, 64); }
bool LowerHexCDHash(std::string_view v) { return LowerHexRun(v, 40); }

bool AppleTeamID(std::string_view v) {
  return v.size() == 10 &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c); });
}

bool TrimmedHarnessID(std::string_view v) {
  if (v.size() > 128) return false;
  if (v.empty()) return true;
  const textfmt::DecodedRune first = textfmt::DecodeRune(v);
  if (first.valid && IsSpace(first.rune)) return false;
  // The last character: step back over continuation bytes to its start.
  std::size_t start = v.size() - 1;
  while (start > 0 && v.size() - start < 4 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
  const textfmt::DecodedRune last = textfmt::DecodeRune(v.substr(start));
  if (last.valid && start + last.size == v.size() && IsSpace(last.rune)) return false;
  return true;
}

bool WithinHookFieldBytes(std::string_view v) { return v.size() <= 1024; }

bool CapIdentifier(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.' || c == ':' ||
           c == '-';
  });
}

// Consumes min..max digits from the front of *v.
bool TakeDigits(std::string_view* v, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < v->size() && n < max && IsDigit((*v)[n])) ++n;
  if (n < min) return false;
  v->remove_prefix(n);
  return true;
}

bool TakeText(std::string_view* v, std::string_view lit) {
  if (!v->starts_with(lit)) return false;
  v->remove_prefix(lit.size());
  return true;
}

// "sw" + a number of 1 to 4 digits without a leading zero + "-sh" + three
// dot-separated numbers of 1 to 3 digits.
bool CapParserID(std::string_view v) {
  if (!TakeText(&v, "sw")) return false;
  if (v.empty() || v[0] < '1' || v[0] > '9') return false;
  v.remove_prefix(1);
  if (!TakeDigits(&v, 0, 3)) return false;
  if (!TakeText(&v, "-sh") || !TakeDigits(&v, 1, 3)) return false;
  if (!TakeText(&v, ".") || !TakeDigits(&v, 1, 3)) return false;
  if (!TakeText(&v, ".") || !TakeDigits(&v, 1, 3)) return false;
  return v.empty();
}

bool CapEffectList(std::string_view v) {
  static constexpr std::array<std::string_view, 7> kEffects{"read", "write", "delete", "network",
                                                           "exec", "vcs_write", "unknown"};
  if (v.empty()) return false;
  std::size_t next = 0;  // effects before this index are used up
  while (true) {
    const std::size_t comma = v.find(',');
    const std::string_view item = v.substr(0, comma);
    auto it = std::find(kEffects.begin() + static_cast<std::ptrdiff_t>(next), kEffects.end(), item);
    if (item.empty() || it == kEffects.end()) return false;
    next = static_cast<std::size_t>(it - kEffects.begin()) + 1;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

bool DropName(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  if (v[0] < 'a' || v[0] > 'z' || v.back() == '_') return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '_') {
      if (v[i - 1] == '_') return false;
    } else if (!((c >= 'a' && c <= 'z') || IsDigit(c))) {
      return false;
    }
  }
  return true;
}

bool SpawnerBasename(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return EachRune(v, [](char32_t r) { return IsPrintable(r) && !IsSpace(r) && r != U'/' && r != 0xFFFD; });
}

bool SpawnedBy(std::string_view v) {
  if (v == "sdk" || v == "shell" || v == "unknown") return true;
  if (v.starts_with("hook:")) return SpawnerBasename(v.substr(5));
  if (v.starts_with("process:")) return SpawnerBasename(v.substr(8));
  return false;
}

bool AgentRef(std::string_view v) {
  if (v.starts_with("shadow:")) return SpawnerBasename(v.substr(7));
  return OneOfPlatformNames(v);
}

bool ExecImageBasename(std::string_view v) {
  if (v.empty()) return false;
  std::size_t units = 0;
  const bool ok = EachRune(v, [&units](char32_t r) {
    units += r > 0xFFFF ? 2 : 1;
    return IsPrintable(r) && r != U'/';
  });
  return ok && units <= 255;
}

bool CodeSigningID(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  return EachRune(v, [](char32_t r) { return IsPrintable(r) && r != U'/'; });
}

bool DeclaredToolUseIDs(std::string_view v) {
  if (v.size() > 600 || !v.starts_with("[")) return false;
  auto doc = json::Parse(v);
  if (!doc || !doc->Root().IsArray()) return false;
  json::Writer w;
  w.BeginArray();
  std::size_t n = 0;
  for (const json::Value& item : doc->Root().Elements()) {
    if (!item.IsString() || ++n > 4) return false;
    const std::string_view id = item.String();
    if (id.empty() || id.size() > 128) return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return false;
    w.String(id);
  }
  w.EndArray();
  auto text = w.Finish();
  return text && *text == v;
}

// A canonical unsigned 64-bit decimal at the front of *v.
bool TakeCanonicalUint(std::string_view* v) {
  std::size_t n = 0;
  while (n < v->size() && IsDigit((*v)[n])) ++n;
  std::uint64_t x = 0;
  if (n == 0 || !CanonicalInteger(v->substr(0, n), &x)) return false;
  v->remove_prefix(n);
  return true;
}

bool PidTriples(std::string_view v) {
  if (v.size() > 640) return false;
  if (v == "[]") return true;
  if (!TakeText(&v, "[")) return false;
  for (int triples = 1;; ++triples) {
    if (triples > 16) return false;
    if (!TakeText(&v, "[") || !TakeCanonicalUint(&v) || !TakeText(&v, ",") || !TakeCanonicalUint(&v) ||
        !TakeText(&v, ",") || !TakeCanonicalUint(&v) || !TakeText(&v, "]")) {
      return false;
    }
    if (v == "]") return true;
    if (!TakeText(&v, ",")) return false;
  }
}

// ---- tables ----------------------------------------------------------------

struct ScopeRow {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> action_types;
};

struct Tables {
  std::unordered_set<std::string_view> allowed;
  std::vector<std::string_view> allowed_in_order;
  std::unordered_map<std::string_view, Bound> bounds;
  std::unordered_map<std::string_view, std::vector<std::string_view>> scope;
  // key -> (action types on which the bound applies, bound)
  std::unordered_map<std::string_view, std::pair<std::vector<std::string_view>, Bound>> row_bounds;
  std::vector<std::string> advertised;

  Tables() {
    allowed_in_order.assign(kAllowList.begin(), kAllowList.end());
    allowed.insert(kAllowList.begin(), kAllowList.end());
    const std::vector<std::pair<std::string_view, Bound>> bound_rows{
      {"otel.session.join", OneOf({"tracked", "ended", "unjoined"})},
      {"otel.session.unjoined", OneOf({"peer_unresolved", "peer_untracked", "session_id_not_peer", "no_resolver", "ended_root_mismatch"})},
      {"otel.session.id", TrimmedHarnessID},
      {"harness_session_id", WithinHookFieldBytes},
      {"harness_agent_id", Utf8Within(128)},
      {"harness_agent_type", Utf8Within(128)},
      {"platform_source", OneOf({"peer_session", "peer_descendant", "nested_service_name", "service_name_alias", "service_name_raw", "declared_flag", "model_egress", "code_signature"})},
      {"agent_ref", AgentRef},
      {"agent_tier", OneOf({"hooked", "labelled", "unlabelled"})},
      {"identification_source", OneOf({"signature", "model_egress", "hook"})},
      {"declared_platform", OneOfPlatforms()},
      {"spawn_type", OneOf({"nested_harness"})},
      {"spawned_by", SpawnedBy},
      {"child_session_id", CanonicalUUID},
      {"kernel_event", OneOf({"open", "truncate", "unlink", "rename", "clone", "link", "copyfile", "unknown"})},
      {"pack_mode", OneOf({"shadow", "enforce", "unknown"})},
      {"pack_serial", CanonicalInt64OrUint64},
      {"path_hash", LowerHexSHA256},
      {"shadow_reason", OneOf({"ask_undelivered", "kernel_not_armed"})},
      {"hook_input_truncated", OneOf({"true"})},
      {"cap.v", OneOf({"1"})},
      {"cap.seq", IntegerWithin(1, 9223372036854775807)},
      {"cap.seq_epoch", LowerHexN(16)},
      {"cap.seq_src", OneOf({"wire_block", "hook_arrival", "exec_arrival"})},
      {"cap.resp", LowerHexN(16)},
      {"cap.blk", IntegerWithin(0, 4095)},
      {"cap.turn", LowerHexSHA256},
      {"cap.turn_ord", IntegerWithin(1, 9223372036854775807)},
      {"cap.spawn", CapIdentifier},
      {"cap.root", CanonicalUUID},
      {"cap.link", OneOf({"ok", "arrival_inferred", "no_human_turn", "unknown_spawn", "ambiguous_open_calls", "no_request_history"})},
      {"cap.parse", OneOf({"ok", "partial", "opaque_interpreter", "unparsable", "absent"})},
      {"cap.parser", CapParserID},
      {"cap.eff", CapEffectList},
      {"cap.noText", OneOf({"redacted_privacy", "no_command_field", "exec_only", "hook_truncated", "mask_failed", "parse_failed"})},
      {"severity", OneOf({"critical", "high", "medium", "low"})},
      {"score", IntegerWithin(0, 100)},
      {"finding_family", OneOf({"intent_vs_truth", "supply_chain"})},
      {"actual_action", OneOf({"PROCESS_EXEC", "PROCESS_FORK", "FILE_READ", "FILE_WRITE", "FILE_DELETE", "FILE_RENAME", "HTTP_REQUEST", "NET_CONNECT", "NET_EGRESS", "APPROVAL_CHANNEL_CONNECT"})},
      {"schema_changed", OneOf({"true", "false"})},
      {"desc_changed", OneOf({"true", "false"})},
      {"words_source", OneOf({"daemon", "hook"})},
      {"hook_words_mismatch", OneOf({"true", "false"})},
      {"approval_route", OneOf({"hold", "retry", "grant", "cannot_ask", "approval_unavailable"})},
      {"evaluator_failure", OneOf({"evaluator_panic", "evaluator_timeout"})},
      {"inherited", OneOf({"true"})},
      {"input_fidelity", OneOf({"partial"})},
      {"input_fidelity_reason", OneOf({"tool_input_unparsed", "value_cut"})},
      {"scope_gap", OneOf({"no_tracker", "no_tool", "narrative_tool", "no_session", "empty_tool_input", "tool_input_unparsed", "unmapped_tool", "records_unmapped", "input_not_fully_examined"})},
      {"summary", OneOf({"file_activity", "process_activity"})},
      {"summary_version", OneOf({"1"})},
      {"sample_truncated", OneOf({"true", "false"})},
      {"count_read", CanonicalInt64OrUint64},
      {"count_write", CanonicalInt64OrUint64},
      {"count_delete", CanonicalInt64OrUint64},
      {"count_rename", CanonicalInt64OrUint64},
      {"distinct_paths", CanonicalInt64OrUint64},
      {"distinct_paths_min", CanonicalInt64OrUint64},
      {"prefix_depth", CanonicalInt64OrUint64},
      {"raw_event_count", CanonicalInt64OrUint64},
      {"ppid", CanonicalInt64OrUint64},
      {"window_start_ms", CanonicalInt64OrUint64},
      {"window_end_ms", CanonicalInt64OrUint64},
      {"first_ts_ms", CanonicalInt64OrUint64},
      {"last_ts_ms", CanonicalInt64OrUint64},
      {"layer", DropName},
      {"reason", DropName},
      {"class", OneOf({"loss", "analysis", "suppression", "truncation"})},
      {"count", IntegerWithin(0, 999999999999999999)},
      {"event_id_scheme", OneOf({"keyed_v1"})},
      {"exec_identity", OneOf({"target", "unavailable"})},
      {"team_id", AppleTeamID},
      {"cdhash", LowerHexCDHash},
      {"is_platform_binary", OneOf({"true", "false"})},
      {"caller_process_name", ExecImageBasename},
      {"caller_signing_id", CodeSigningID},
      {"caller_cdhash", LowerHexCDHash},
      {"kept_raw_reason", OneOf({"no_target_identity", "evidence", "pinned", "catalog", "first_seen", "declared_match", "enforce_blocked"})},
      {"argv_unavailable", OneOf({"pinned"})},
      {"count_exec", CanonicalInt64OrUint64},
      {"count_fork", CanonicalInt64OrUint64},
      {"count_declared", CanonicalInt64OrUint64},
      {"catalog_overflow", CanonicalInt64OrUint64},
      {"declared_tool_use_ids", DeclaredToolUseIDs},
      {"pid_samples", PidTriples},
      {"pid_samples_truncated", OneOf({"true", "false"})},
      {"fork_edges", PidTriples},
      {"emit_reason", OneOf({"window", "live_cap", "session_end", "flush"})},
      {"summary_key", OneOf({"executable"})},
      {"coalesce_overflow_keys", IntegerWithin(1, 256)},
      {"coalesce_overflow_keys_min", OneOf({"256"})},
    };
    for (const auto& [k, b] : bound_rows) bounds.emplace(k, b);
    const std::vector<ScopeRow> scope_rows{
        {{"layer", "reason", "class", "count", "event_id_scheme"}, {"EVENT_DROPPED"}},
        {{"exec_identity", "cdhash", "is_platform_binary", "caller_process_name", "caller_signing_id",
          "caller_cdhash"},
         {"PROCESS_EXEC", "PROCESS_ACTIVITY_SUMMARY"}},
        {{"kept_raw_reason"}, {"PROCESS_EXEC", "PROCESS_FORK"}},
        {{"argv_unavailable"}, {"PROCESS_EXEC"}},
        {{"count_exec", "count_fork", "count_declared", "catalog_overflow", "declared_tool_use_ids"},
         {"PROCESS_ACTIVITY_SUMMARY"}},
        {{"pid_samples", "pid_samples_truncated"}, {"PROCESS_ACTIVITY_SUMMARY", "FILE_ACTIVITY_SUMMARY"}},
        {{"fork_edges", "emit_reason"}, {"PROCESS_ACTIVITY_SUMMARY"}},
        {{"summary_key"}, {"FILE_ACTIVITY_SUMMARY"}},
        {{"coalesce_overflow_keys", "coalesce_overflow_keys_min"}, {"PROCESS_EXEC", "PROCESS_FORK"}},
    };
    for (const ScopeRow& row : scope_rows) {
      for (std::string_view k : row.keys) scope.emplace(k, row.action_types);
    }
    const std::vector<std::string_view> exec_rows{"PROCESS_EXEC", "PROCESS_ACTIVITY_SUMMARY"};
    row_bounds.emplace("process_name", std::make_pair(exec_rows, Bound(ExecImageBasename)));
    row_bounds.emplace("binary_hash", std::make_pair(exec_rows, Bound(LowerHexSHA256)));
    std::set<std::string, std::less<>> all(kAllowList.begin(), kAllowList.end());
    advertised = AdvertisedLabelKeys(all);
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

bool IsKeyedRowKey(std::string_view key) {
  return key == "layer" || key == "reason" || key == "class" || key == "count";
}

bool Contains(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool KeepsLabel(std::string_view key, std::string_view value) {
  const Tables& t = T();
  if (!t.allowed.contains(key)) return false;
  auto it = t.bounds.find(key);
  return it == t.bounds.end() || it->second(value);
}

LabelJudgement JudgeLabel(std::string_view action_type, const std::map<std::string, std::string>& row_labels,
                          std::string_view key, std::string_view value) {
  const Tables& t = T();
  if (auto it = t.scope.find(key); it != t.scope.end() && !Contains(it->second, action_type)) {
    return LabelJudgement::kRefused;
  }
  if (!KeepsLabel(key, value)) return LabelJudgement::kRefused;
  if (auto it = t.row_bounds.find(key);
      it != t.row_bounds.end() && Contains(it->second.first, action_type) && !it->second.second(value)) {
    return LabelJudgement::kRefused;
  }
  if (IsKeyedRowKey(key)) {
    auto scheme = row_labels.find("event_id_scheme");
    if (scheme == row_labels.end() || scheme->second != "keyed_v1") return LabelJudgement::kNeedsKeyedRow;
  }
  return LabelJudgement::kKept;
}

bool KeepsLabelOn(std::string_view action_type, const std::map<std::string, std::string>& row_labels,
                  std::string_view key, std::string_view value) {
  return JudgeLabel(action_type, row_labels, key, value) == LabelJudgement::kKept;
}

const std::vector<std::string_view>& AllowedLabelKeys() { return T().allowed_in_order; }

bool IsAllowedLabelKey(std::string_view key) { return T().allowed.contains(key); }

std::vector<std::string_view> BoundedLabelKeys() {
  std::vector<std::string_view> keys;
  for (const auto& [k, b] : T().bounds) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> AdvertisedLabelKeys(const std::set<std::string, std::less<>>& allowed) {
  std::vector<std::string> out;
  for (std::string_view k : kHandshakeKeys) {
    if (allowed.contains(k)) out.emplace_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string>& AdvertisedLabelKeys() { return T().advertised; }

const std::array<std::string_view, 50>& DeclaredPlatformNames() { return kPlatforms; }

}  // namespace tovra::cloud
