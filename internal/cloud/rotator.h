// The device-key rotator: replaces the machine's Ed25519 device key by a
// fresh successor in five persisted phases (stage, register, prove, commit,
// retire) so that the control plane, the audit chain and the signers in this
// process never disagree about the valid key, and a crash, restart or failed
// request at any point resumes correctly. One Rotate runs a rotation, or
// resumes the one in progress, as far as it can go.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/cloud/client.h"
#include "internal/cloud/rotation_state.h"
#include "internal/crypto/device_key.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::chrono::seconds kStaleSuccessorAge{604800};

// The content of the audit chain's handoff row.
struct HandoffPayload {
  std::string new_pubkey;
  std::string binding_id;
  std::string reason;
};

inline constexpr std::string_view kFailpointRowUnsaved = "4b_flushed_state_unsaved";
inline constexpr std::string_view kFailpointBeforePromote = "between_4b_4c";

class Rotator {
 public:
  Client* client = nullptr;  // its installed key signs sig_old
  std::string data_dir;
  // Optional: appends the handoff row; returns once the row is stored.
  std::function<Status(const HandoffPayload&)> append_handoff;
  // Optional: whether the chain holds the row for this binding and key.
  std::function<Result<bool>(std::string_view binding_id, std::string_view new_pubkey)> has_handoff;
  // Optional: switches every signer in this process to the pair.
  std::function<Status(const crypto::KeyPair&)> swap_signer;
  std::string reason;  // "" reads as "cadence"
  // Fault hook at the two named points of the commit; unset in the daemon.
  std::function<Status(std::string_view point)> failpoint;
  // The environment the signing passphrase is resolved from.
  crypto::EnvLookup env = crypto::ProcessEnv();

  Status Rotate();
  Status DiscardStaleNext(RotationState& s);
  Status DrainDiscardedRetires();

 private:
  struct CurrentKey {
    crypto::KeyPair pair;
    crypto::Secret seed;
  };
  Result<CurrentKey> LoadCurrentKey() const;
  // The staged successor's public key and seed; nullopt when none is staged.
  struct StagedKey {
    std::string public_key;
    crypto::Secret seed;
  };
  Result<std::optional<StagedKey>> LoadStagedKey() const;
  // Runs step on the staged successor (the register and prove steps); with
  // none staged the rotation goes back to idle, saved, and step does not run.
  Status WithStagedKey(RotationState& s, const std::function<Status(const StagedKey&)>& step);
  // Moves to phase with the last error cleared, and saves the state.
  Status Advance(RotationState& s, std::string_view phase);
  Status Stage(RotationState& s);
  Status Register(RotationState& s);
  Status Prove(RotationState& s);
  Status Commit(RotationState& s);
  Status Retire(RotationState& s);
  Error SaveError(const RotationState& s, const Error& err);
  Instant Now() const;
  std::string Passphrase() const;

  std::mutex commit_mu_;
};

// Seeds of an Ed25519 private key PEM: "private key is not PEM", "parse
// private key: ...", "private key is %T, want ed25519".
Result<crypto::Secret> ParseEd25519Priv(std::string_view pem);

// At boot, before the audit signer exists: promotes a successor whose
// handoff row is recorded but whose promotion was cut short. Answers whether
// it promoted; a lock held elsewhere is no error and promotes nothing.
Result<bool> ResumePromoteBeforeSigner(std::string_view data_dir);

}  // namespace tovra::cloud
