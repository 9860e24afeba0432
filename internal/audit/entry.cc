#include "internal/audit/entry.h"

#include <algorithm>
#include <array>
#include <vector>
#include <variant>

#include "internal/audit/sqlite.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/json/writer.h"

#include <fmt/format.h>

namespace tovra::audit {
namespace {

// One signed field: its column and where it lives in SignedRow. Only the three
// kinds that have a canonical encoding can be named here.
using SignedField = std::variant<std::string SignedRow::*, std::optional<std::string> SignedRow::*,
                                 std::optional<int64_t> SignedRow::*>;
struct SignedColumn {
  std::string_view column;
  SignedField field;
};

const std::array<SignedColumn, 17>& Layout() {
  static const std::array<SignedColumn, 17> layout = {{
      {"timestamp", &SignedRow::timestamp},
      {"server_name", &SignedRow::server_name},
      {"direction", &SignedRow::direction},
      {"method", &SignedRow::method},
      {"message_id", &SignedRow::message_id},
      {"tool_name", &SignedRow::tool_name},
      {"arguments_json", &SignedRow::arguments_json},
      {"response_json", &SignedRow::response_json},
      {"verdict", &SignedRow::verdict},
      {"policy_hash", &SignedRow::policy_hash},
      {"prev_hash", &SignedRow::prev_hash},
      {"nonce", &SignedRow::nonce},
      {"public_key", &SignedRow::public_key},
      {"risk_score", &SignedRow::risk_score},
      {"risk_level", &SignedRow::risk_level},
      {"agent_id", &SignedRow::agent_id},
      {"agent_name", &SignedRow::agent_name},
  }};
  return layout;
}

constexpr std::array<std::string_view, 17> kSignedColumns = {
    "timestamp",  "server_name", "direction",  "method",     "message_id", "tool_name",
    "arguments_json", "response_json", "verdict", "policy_hash", "prev_hash",  "nonce",
    "public_key", "risk_score",  "risk_level", "agent_id",   "agent_name",
};

constexpr bool ColumnsUnique() {
  for (size_t i = 0; i < kSignedColumns.size(); ++i) {
    if (kSignedColumns[i].empty()) return false;
    for (size_t j = i + 1; j < kSignedColumns.size(); ++j) {
      if (kSignedColumns[i] == kSignedColumns[j]) return false;
    }
  }
  return true;
}
static_assert(ColumnsUnique(), "every signed field names its own audit_log column");

constexpr std::string_view kEntryColumns =
    "id, timestamp, server_name, direction, method, message_id, tool_name, arguments_json, response_json, verdict, "
    "risk_score, risk_level, policy_hash, prev_hash, nonce, signature, public_key, agent_id, agent_name, "
    "scoring_source, local_score, remote_score, gnn_score, confidence, compliance_refs, behavioral_flags, "
    "score_decomposition, mitigations, cloud_event_id, trace_id, agent_depth, parent_agent_id, spawn_detected, "
    "confidence_band, session_id, process_pid, tool_use_id, parent_session_id";

constexpr std::string_view kInsertSQL =
    "INSERT INTO audit_log (timestamp, server_name, direction, method, message_id, tool_name, arguments_json, "
    "response_json, verdict, risk_score, risk_level, policy_hash, prev_hash, nonce, signature, public_key, agent_id, "
    "agent_name, scoring_source, local_score, remote_score, gnn_score, confidence, compliance_refs, behavioral_flags, "
    "score_decomposition, mitigations, cloud_event_id, trace_id, agent_depth, parent_agent_id, spawn_detected, "
    "confidence_band, session_id, process_pid, tool_use_id, parent_session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

std::string_view EntryColumns() { return kEntryColumns; }
std::string_view InsertEntrySQL() { return kInsertSQL; }

Entry ScanEntry(const Stmt& s, int c) {
  Entry e;
  e.id = s.Int(c + 0);
  e.timestamp = s.Text(c + 1);
  e.server_name = s.Text(c + 2);
  e.direction = s.Text(c + 3);
  e.method = s.Text(c + 4);
  e.message_id = s.OptText(c + 5);
  e.tool_name = s.OptText(c + 6);
  e.arguments_json = s.OptText(c + 7);
  e.response_json = s.OptText(c + 8);
  e.verdict = s.Text(c + 9);
  e.risk_score = s.OptInt(c + 10);
  e.risk_level = s.OptText(c + 11);
  e.policy_hash = s.Text(c + 12);
  e.prev_hash = s.Text(c + 13);
  e.nonce = s.Text(c + 14);
  e.signature = s.Text(c + 15);
  e.public_key = s.Text(c + 16);
  e.agent_id = s.OptText(c + 17);
  e.agent_name = s.OptText(c + 18);
  e.scoring_source = s.OptText(c + 19);
  e.local_score = s.OptInt(c + 20);
  e.remote_score = s.OptInt(c + 21);
  e.gnn_score = s.OptDouble(c + 22);
  e.confidence = s.OptDouble(c + 23);
  e.compliance_refs = s.OptText(c + 24);
  e.behavioral_flags = s.OptText(c + 25);
  e.score_decomposition = s.OptText(c + 26);
  e.mitigations = s.OptText(c + 27);
  e.cloud_event_id = s.OptText(c + 28);
  e.trace_id = s.OptText(c + 29);
  e.agent_depth = s.OptInt(c + 30);
  e.parent_agent_id = s.OptText(c + 31);
  e.spawn_detected = s.OptText(c + 32);
  e.confidence_band = s.OptText(c + 33);
  e.session_id = s.OptText(c + 34);
  e.process_pid = s.OptInt(c + 35);
  e.tool_use_id = s.OptText(c + 36);
  e.parent_session_id = s.OptText(c + 37);
  return e;
}

void BindEntryValues(Stmt& s, const Entry& e) {
  s.Bind(e.timestamp).Bind(e.server_name).Bind(e.direction).Bind(e.method);
  s.Bind(e.message_id).Bind(e.tool_name).Bind(e.arguments_json).Bind(e.response_json);
  s.Bind(e.verdict).BindInt(e.risk_score).Bind(e.risk_level);
  s.Bind(e.policy_hash).Bind(e.prev_hash).Bind(e.nonce).Bind(e.signature).Bind(e.public_key);
  s.Bind(e.agent_id).Bind(e.agent_name).Bind(e.scoring_source).BindInt(e.local_score).BindInt(e.remote_score);
  s.BindDouble(e.gnn_score).BindDouble(e.confidence);
  s.Bind(e.compliance_refs).Bind(e.behavioral_flags).Bind(e.score_decomposition).Bind(e.mitigations);
  s.Bind(e.cloud_event_id).Bind(e.trace_id).BindInt(e.agent_depth).Bind(e.parent_agent_id);
  s.Bind(e.spawn_detected).Bind(e.confidence_band).Bind(e.session_id).BindInt(e.process_pid);
  s.Bind(e.tool_use_id).Bind(e.parent_session_id);
}

SignedRow SignedRow::Of(const Entry& e) {
  return SignedRow{
      .timestamp = e.timestamp,
      .server_name = e.server_name,
      .direction = e.direction,
      .method = e.method,
      .message_id = e.message_id,
      .tool_name = e.tool_name,
      .arguments_json = e.arguments_json,
      .response_json = e.response_json,
      .verdict = e.verdict,
      .policy_hash = e.policy_hash,
      .prev_hash = e.prev_hash,
      .nonce = e.nonce,
      .public_key = e.public_key,
      .risk_score = e.risk_score,
      .risk_level = e.risk_level,
      .agent_id = e.agent_id,
      .agent_name = e.agent_name,
  };
}

// The layout in key order: the order Canonicalize writes a map in.
const std::vector<const SignedColumn*>& KeyOrder() {
  static const std::vector<const SignedColumn*> order = [] {
    std::vector<const SignedColumn*> v;
    for (const SignedColumn& c : Layout()) v.push_back(&c);
    std::sort(v.begin(), v.end(), [](const SignedColumn* a, const SignedColumn* b) { return a->column < b->column; });
    return v;
  }();
  return order;
}

// The same text crypto::Canonicalize gives for the map of the seventeen
// columns, written directly: this runs once per row on the writer's thread.
Result<std::string> SignedRow::Canonical() const {
  std::string out;
  out.reserve(512 + public_key.size() + (arguments_json ? arguments_json->size() : 0) +
              (response_json ? response_json->size() : 0));
  out.push_back('{');
  bool first = true;
  for (const SignedColumn* col : KeyOrder()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(col->column);
    out.append("\":");
    std::visit(
        [&](auto field) {
          const auto& value = this->*field;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            json::AppendString(&out, value, /*escape_html=*/false);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            // A present text is a plain top-level text: written unescaped.
            if (value) {
              json::AppendString(&out, *value, /*escape_html=*/false);
            } else {
              out.append("null");
            }
          } else {
            if (value) {
              out.append(fmt::format("{}", *value));
            } else {
              out.append("null");
            }
          }
        },
        col->field);
  }
  out.push_back('}');
  return out;
}

// The canonical form through the general canonicaliser: what Canonical must
// equal byte for byte.
Result<std::string> CanonicalViaMap(const SignedRow& row) {
  crypto::CanonicalMap m;
  for (const SignedColumn& col : Layout()) {
    crypto::CanonicalValue v;
    std::visit(
        [&](auto field) {
          const auto& value = row.*field;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v = crypto::CanonicalValue(value);
          } else {
            if (value) v = crypto::CanonicalValue(*value);
          }
        },
        col.field);
    m.emplace(std::string(col.column), std::move(v));
  }
  return crypto::Canonicalize(m);
}

Result<std::string> SignedRow::Sign(std::string_view private_key_pem) const {
  auto text = Canonical();
  if (!text) return Fail(Wrap(text.error(), "canonicalize"));
  auto sig = crypto::SignData(*text, private_key_pem);
  if (!sig) return Fail(Wrap(sig.error(), "sign"));
  return sig;
}

bool SignedRow::Verify(std::string_view signature_hex, std::string_view public_key_pem) const {
  auto text = Canonical();
  if (!text) return false;
  auto ok = crypto::VerifySignature(*text, signature_hex, public_key_pem);
  return ok.has_value() && *ok;
}

std::span<const std::string_view> SignedColumns() { return kSignedColumns; }

std::string LinkHash(std::string_view previous_signature) { return crypto::SHA256Hex(previous_signature); }

}  // namespace tovra::audit
