// The local API's duties around the daemon's audit store: the background
// chain verification with its retries, the statistics refresh, the signer
// swap of a device-key rotation and the rotation's handoff row, and the
// "audit_integrity" verdict that the health record and the status route show.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/audit/db.h"
#include "internal/audit/lineage.h"
#include "internal/crypto/device_key.h"
#include "internal/errors/error.h"

namespace tovra::dashboard {

// Runs of the chain verification per process: the first and two retries.
inline constexpr int kAuditChainRuns = 3;
inline constexpr std::chrono::seconds kAuditChainRetryWait{300};

// The "audit_integrity" mapping of the store's current chain status, as JSON
// text ("unavailable" when db is null).
std::string AuditIntegrityJSON(audit::DB* db);

struct AuditChainOptions {
  std::shared_ptr<audit::DB> db;  // may be null: every call then does nothing or refuses
  // The policy hash a swapped-in signer stamps on rows that carry none.
  std::string policy_hash;
  std::ostream* err = nullptr;  // standard error when null; must outlive the store
  std::chrono::nanoseconds retry_wait = kAuditChainRetryWait;
};

struct AuditChainRetry;

class AuditChain {
 public:
  explicit AuditChain(AuditChainOptions opts);
  // Stop.
  ~AuditChain();
  AuditChain(const AuditChain&) = delete;
  AuditChain& operator=(const AuditChain&) = delete;

  // Starts the verification with attempt number 0. A run that fails is
  // warned about and retried after the retry wait, at most kAuditChainRuns
  // runs in all; a broken chain is warned about once; a cancelled run is
  // ignored. The retry wait ends early on Stop or when the store closes.
  void StartVerification();
  // The store's statistics refresh at the default interval (first at once;
  // later calls do nothing).
  void StartStatsRefresh();
  // Installs the new pair on the store with the policy hash. An empty key
  // leaves the store's signer "failed" with its own reason.
  void SwapSigner(const crypto::KeyPair& pair);
  // Appends the rotation's handoff row through the synchronous insert (at
  // most 30 s) and, on success, flushes the batch writer. The insert's error
  // is returned unchanged.
  Status AppendDeviceKeyHandoff(const audit::HandoffRowPayload& payload);
  // Whether the chain already holds a handoff row with both values.
  Result<bool> HasDeviceKeyHandoff(std::string_view binding_id, std::string_view new_pubkey);
  // Ends a pending retry wait; no further run starts. Safe to call twice.
  void Stop();

  audit::DB* db() const { return opts_.db.get(); }

 private:
  AuditChainOptions opts_;
  std::shared_ptr<AuditChainRetry> retry_;
};

}  // namespace tovra::dashboard
