// The forward proxy's audit sink. Log is called from the proxy's connection
// threads for every message it records; it does no database work on the
// caller's thread: the timestamp is fixed at the call, and the nonce, the link
// to the previous row and the signature are made inside the row builder that
// the single audit writer runs, in queue order. A row that cannot be signed is
// still written, unsigned, and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/secret.h"

namespace tovra::audit {

class DB;

// One proxied message. Empty texts, empty lists, an empty map and a
// process_pid of 0 leave their columns absent; optional values pass through
// unchanged (a present zero is stored). platform and model are not stored.
struct LogOpts {
  std::string server_name;
  std::string direction;
  std::string method;
  std::string message_id;
  std::string tool_name;
  std::string arguments_json;
  std::string response_json;
  std::string verdict;
  std::optional<int64_t> risk_score;
  std::optional<std::string> risk_level;
  std::string agent_id;
  std::string agent_name;
  std::string scoring_source;
  std::optional<int64_t> local_score;
  std::optional<int64_t> remote_score;
  std::optional<double> gnn_score;
  std::optional<double> confidence;
  std::vector<std::string> compliance_refs;   // stored as a JSON array
  std::vector<std::string> behavioral_flags;  // stored as a JSON array
  // Key to a JSON value (as JSON text); stored as an object with sorted keys.
  // A value that is not valid JSON leaves the column absent.
  std::map<std::string, std::string> score_decomposition;
  std::vector<std::string> mitigations;  // stored as a JSON array
  std::string cloud_event_id;
  std::string trace_id;
  std::optional<int64_t> agent_depth;
  std::string parent_agent_id;
  std::string spawn_detected;
  std::optional<std::string> confidence_band;
  std::string session_id;
  int64_t process_pid = 0;
  std::string platform;
  std::string model;
};

class Logger {
 public:
  // db may be null: the Logger then records nothing. The policy hash is the
  // SHA-256 of the policy's canonical form ("{}" when it cannot be
  // canonicalised, which is logged).
  Logger(std::shared_ptr<DB> db, std::string_view private_key_pem, std::string_view public_key_pem,
         const crypto::CanonicalMap& policy);

  // Queues one row; never fails the caller (a queueing failure is logged once
  // per process, and the message is lost).
  void Log(const LogOpts& opts);
  // Unsigned side-table rows, written at once on this thread; failures are
  // logged, not returned.
  void RecordRelationship(std::string_view parent, std::string_view child, int64_t depth,
                          std::string_view spawn_type, double confidence, std::string_view signal_type);
  void RecordSpawnEvent(std::string_view timestamp, std::string_view pattern_id, std::string_view parent,
                        std::string_view child_hint, double confidence, std::string_view spawn_type,
                        std::string_view tool_name, std::string_view server_name, std::string_view arguments_ref);

  const std::string& policy_hash() const { return keys_->policy_hash; }
  int64_t SignFailures() const { return keys_->sign_failures.load(std::memory_order_relaxed); }

  // The row the writer stores for opts at `timestamp` after a row whose
  // signature is previous_signature (the builder Log queues).
  struct Keys {
    crypto::Secret private_key;
    std::string public_key;
    std::string policy_hash;
    std::atomic<int64_t> sign_failures{0};
  };
  static Result<Entry> BuildRow(Keys& keys, const LogOpts& opts, const std::string& timestamp,
                                std::string_view previous_signature);

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<Keys> keys_;  // shared with queued builders, which may outlive the Logger
};

}  // namespace tovra::audit
