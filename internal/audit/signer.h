// The row signer of an audit database: which device key signs the rows, its
// status for the health record, and the step that completes every row just
// before it is inserted (prev_hash, public_key, policy_hash, nonce, signature).
//
// A row that cannot be signed is still written, unsigned, and counted: the log
// prefers an unsigned row to a lost one. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/errors/error.h"

namespace tovra::audit {

// "installed", "failed", or empty (reported as "absent").
using SignerStatus = std::string;

inline constexpr std::string_view kSignerEmptyKeyReason =
    "SetSigner received empty key material, so every row will be written UNSIGNED (a zero-byte or truncated "
    "keys/tovra.key loads as an empty private key with no error)";

class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Replaces the whole state: both keys present -> "installed"; either empty ->
  // "failed" with kSignerEmptyKeyReason and all three values cleared.
  void Set(std::string_view private_key_pem, std::string_view public_key_pem, std::string_view policy_hash);
  // Runtime failure with keys present; keeps the first reason, never clears keys.
  void SetBroken(const Error* err);
  // No key could be installed; keys are left as they are.
  void SetUnavailable(const Error* err);
  // (status, detail); ("absent", "") before any call.
  std::pair<std::string, std::string> State() const;
  int64_t UnsignedCount() const { return unsigned_.load(std::memory_order_relaxed); }

  // Completes a row for insertion given the previous row's signature (empty
  // for the first row of the log, after an unsigned row, or when the head is
  // unknown). Runs on the writing thread, one row after another.
  Entry SignEntry(Entry row, std::string_view previous_signature);

 private:
  struct Keys;
  std::shared_ptr<const Keys> Snapshot() const;
  void CountUnsigned(const Error* sign_error);
  // A fresh row nonce (a version-4 UUID) from a pool of random bytes.
  Result<std::string> NextNonce();

  static constexpr std::size_t kNonceBatchBytes = 4096;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Keys> keys_;  // never null
  std::string state_;
  std::string fail_reason_;
  std::atomic<int64_t> unsigned_{0};

  std::mutex nonce_mu_;
  std::vector<unsigned char> nonce_bytes_;
  std::size_t nonce_next_ = 0;
};

// A new random version-4 UUID, 36 lowercase characters with hyphens.
Result<std::string> NewNonce();

}  // namespace tovra::audit
