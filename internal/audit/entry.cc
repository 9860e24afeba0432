#include "internal/audit/entry.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <vector>
#include <variant>

#include "internal/crypto/canonical_sign.h"
#include "internal/json/writer.h"
#include "internal/sqlite/stmt.h"

#include <fmt/format.h>

namespace tovra::audit {
namespace {

// One signed field: its column and where it lives in a row type (SignedRow,
// or Entry, which has the same members). Only the three kinds that have a
// canonical encoding can be named here.
template <class Row>
using SignedField =
    std::variant<std::string Row::*, std::optional<std::string> Row::*, std::optional<int64_t> Row::*>;
template <class Row>
struct SignedColumn {
  std::string_view column;
  SignedField<Row> field;
};

template <class Row>
const std::array<SignedColumn<Row>, 17>& Layout() {
  static const std::array<SignedColumn<Row>, 17> layout = {{
      {"timestamp", &Row::timestamp},
      {"server_name", &Row::server_name},
      {"direction", &Row::direction},
      {"method", &Row::method},
      {"message_id", &Row::message_id},
      {"tool_name", &Row::tool_name},
      {"arguments_json", &Row::arguments_json},
      {"response_json", &Row::response_json},
      {"verdict", &Row::verdict},
      {"policy_hash", &Row::policy_hash},
      {"prev_hash", &Row::prev_hash},
      {"nonce", &Row::nonce},
      {"public_key", &Row::public_key},
      {"risk_score", &Row::risk_score},
      {"risk_level", &Row::risk_level},
      {"agent_id", &Row::agent_id},
      {"agent_name", &Row::agent_name},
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

Entry ScanEntry(const sqlite::Stmt& s, int c) {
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

void BindEntryValues(sqlite::Stmt& s, const Entry& e) {
  s.BindNoCopy(e.timestamp).BindNoCopy(e.server_name).BindNoCopy(e.direction).BindNoCopy(e.method);
  s.BindNoCopy(e.message_id).BindNoCopy(e.tool_name).BindNoCopy(e.arguments_json).BindNoCopy(e.response_json);
  s.BindNoCopy(e.verdict).BindInt(e.risk_score).BindNoCopy(e.risk_level);
  s.BindNoCopy(e.policy_hash).BindNoCopy(e.prev_hash).BindNoCopy(e.nonce).BindNoCopy(e.signature);
  s.BindNoCopy(e.public_key).BindNoCopy(e.agent_id).BindNoCopy(e.agent_name).BindNoCopy(e.scoring_source);
  s.BindInt(e.local_score).BindInt(e.remote_score).BindDouble(e.gnn_score).BindDouble(e.confidence);
  s.BindNoCopy(e.compliance_refs).BindNoCopy(e.behavioral_flags).BindNoCopy(e.score_decomposition);
  s.BindNoCopy(e.mitigations).BindNoCopy(e.cloud_event_id).BindNoCopy(e.trace_id).BindInt(e.agent_depth);
  s.BindNoCopy(e.parent_agent_id).BindNoCopy(e.spawn_detected).BindNoCopy(e.confidence_band);
  s.BindNoCopy(e.session_id).BindInt(e.process_pid).BindNoCopy(e.tool_use_id).BindNoCopy(e.parent_session_id);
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

namespace {

// The layout in key order: the order Canonicalize writes a map in.
template <class Row>
const std::vector<const SignedColumn<Row>*>& KeyOrder() {
  static const std::vector<const SignedColumn<Row>*> order = [] {
    std::vector<const SignedColumn<Row>*> v;
    for (const SignedColumn<Row>& c : Layout<Row>()) v.push_back(&c);
    std::sort(v.begin(), v.end(),
              [](const SignedColumn<Row>* a, const SignedColumn<Row>* b) { return a->column < b->column; });
    return v;
  }();
  return order;
}

// The same text crypto::Canonicalize gives for the map of the seventeen
// columns, written directly: this runs once per row on the writer's thread.
template <class Row>
std::string CanonicalText(const Row& row) {
  std::string out;
  out.reserve(512 + row.public_key.size() + (row.arguments_json ? row.arguments_json->size() : 0) +
              (row.response_json ? row.response_json->size() : 0));
  out.push_back('{');
  bool first = true;
  for (const SignedColumn<Row>* col : KeyOrder<Row>()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(col->column);
    out.append("\":");
    std::visit(
        [&](auto field) {
          const auto& value = row.*field;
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
              fmt::format_to(std::back_inserter(out), "{}", *value);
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

}  // namespace

Result<std::string> SignedRow::Canonical() const { return CanonicalText(*this); }

Result<std::string> CanonicalOf(const Entry& e) { return CanonicalText(e); }

// The canonical form through the general canonicaliser: what Canonical must
// equal byte for byte.
Result<std::string> CanonicalViaMap(const SignedRow& row) {
  crypto::CanonicalMap m;
  for (const SignedColumn<SignedRow>& col : Layout<SignedRow>()) {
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

// libsodium's SHA-256 rather than an EVP digest: the same digest without a
// provider fetch on every row.
std::string LinkHash(std::string_view previous_signature) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> md{};
  crypto_hash_sha256(md.data(), reinterpret_cast<const unsigned char*>(previous_signature.data()),
                     previous_signature.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(md.size() * 2, '\0');
  for (std::size_t i = 0; i < md.size(); ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return hex;
}

std::size_t HeldBytes(const Entry& e) {
  std::size_t n = sizeof(Entry);
  auto add = [&n](const std::string& t) {
    // Short texts live inside the record itself.
    if (t.capacity() > 15) n += t.capacity() + 1;
  };
  auto add_opt = [&add](const std::optional<std::string>& t) {
    if (t) add(*t);
  };
  for (const std::string* t : {&e.timestamp, &e.server_name, &e.direction, &e.method, &e.verdict, &e.policy_hash,
                               &e.prev_hash, &e.nonce, &e.signature, &e.public_key}) {
    add(*t);
  }
  for (const std::optional<std::string>* t :
       {&e.message_id, &e.tool_name, &e.arguments_json, &e.response_json, &e.risk_level, &e.agent_id,
        &e.agent_name, &e.scoring_source, &e.compliance_refs, &e.behavioral_flags, &e.score_decomposition,
        &e.mitigations, &e.cloud_event_id, &e.trace_id, &e.parent_agent_id, &e.spawn_detected,
        &e.confidence_band, &e.session_id, &e.tool_use_id, &e.parent_session_id}) {
    add_opt(*t);
  }
  return n;
}

}  // namespace tovra::audit
