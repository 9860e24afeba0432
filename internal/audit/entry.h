// One audit_log row (Entry), its signed subset (SignedRow) and the canonical
// form that the device key signs.
//
// A row is signed over seventeen of its columns; prev_hash links it to the row
// before it as the lowercase hex SHA-256 of that row's signature text.
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::sqlite {
class Stmt;
}

namespace tovra::audit {

// Fields in column order; optional fields are NULL in the table when absent.
struct Entry {
  int64_t id = 0;  // assigned by the insert; 0 before
  std::string timestamp;
  std::string server_name;
  std::string direction;
  std::string method;
  std::optional<std::string> message_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> arguments_json;
  std::optional<std::string> response_json;
  std::string verdict;
  std::optional<int64_t> risk_score;
  std::optional<std::string> risk_level;
  std::string policy_hash;
  std::string prev_hash;   // 64 lowercase hex digits, or empty
  std::string nonce;
  std::string signature;   // 128 lowercase hex digits, or empty when unsigned
  std::string public_key;  // PEM of the key that signed the row
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> scoring_source;
  std::optional<int64_t> local_score;
  std::optional<int64_t> remote_score;
  std::optional<double> gnn_score;
  std::optional<double> confidence;
  std::optional<std::string> compliance_refs;
  std::optional<std::string> behavioral_flags;
  std::optional<std::string> score_decomposition;
  std::optional<std::string> mitigations;
  std::optional<std::string> cloud_event_id;
  std::optional<std::string> trace_id;
  std::optional<int64_t> agent_depth;
  std::optional<std::string> parent_agent_id;
  std::optional<std::string> spawn_detected;
  std::optional<std::string> confidence_band;
  std::optional<std::string> session_id;
  std::optional<int64_t> process_pid;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> parent_session_id;

  bool operator==(const Entry&) const = default;
};

// The memory a queued row holds: the record and its texts.
std::size_t HeldBytes(const Entry& e);

// The 38 columns of a full-row read, in Entry's order, comma-separated:
// "id, timestamp, server_name, ...". Every full-row SELECT uses this list.
std::string_view EntryColumns();
// Reads the 38 columns starting at column `first` into an Entry.
Entry ScanEntry(const sqlite::Stmt& stmt, int first = 0);
// Binds the 37 values after id, in Entry's order (the INSERT's parameters),
// without copying: e must stay in place until the statement has run and been
// reset.
void BindEntryValues(sqlite::Stmt& stmt, const Entry& e);
// "INSERT INTO audit_log (<37 columns>) VALUES (?, ..., ?)".
std::string_view InsertEntrySQL();

// The signed columns of a row. The layout (field order and column names) is
// fixed; changing it would invalidate every stored signature.
struct SignedRow {
  std::string timestamp;
  std::string server_name;
  std::string direction;
  std::string method;
  std::optional<std::string> message_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> arguments_json;
  std::optional<std::string> response_json;
  std::string verdict;
  std::string policy_hash;
  std::string prev_hash;
  std::string nonce;
  std::string public_key;
  std::optional<int64_t> risk_score;
  std::optional<std::string> risk_level;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;

  // The signed columns of an entry.
  static SignedRow Of(const Entry& e);

  // The canonical JSON text that is signed: the seventeen columns as one flat
  // object, keys in byte order, texts without HTML escaping, absent values null.
  Result<std::string> Canonical() const;
  // 128 lowercase hex digits. Errors: "canonicalize: <cause>", "sign: <cause>".
  Result<std::string> Sign(std::string_view private_key_pem) const;
  // True only when the signature holds under the public key; every failure
  // (bad key, bad signature text) is false.
  bool Verify(std::string_view signature_hex, std::string_view public_key_pem) const;
};

// SignedRow::Of(e).Canonical() without copying the signed columns out of the
// entry first: what the signer signs.
Result<std::string> CanonicalOf(const Entry& e);

// The canonical text computed through crypto::Canonicalize of a map; equal to
// SignedRow::Canonical byte for byte (kept for the tests of that equality).
Result<std::string> CanonicalViaMap(const SignedRow& row);

// The signed column names in layout order ("timestamp", "server_name", ...,
// "agent_name"); what the audit verify command prints as the signed fields.
std::span<const std::string_view> SignedColumns();

// The link of a row to its predecessor: SHA256Hex of the previous signature
// text exactly as stored.
std::string LinkHash(std::string_view previous_signature);

}  // namespace tovra::audit
