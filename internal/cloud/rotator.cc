#include "internal/cloud/rotator.h"

#include <fmt/format.h>

#include "internal/cloud/rotation_error.h"
#include "internal/cloud/rotation_requests.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/rotation_files.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

bool IdleLike(std::string_view phase) { return phase.empty() || phase == kPhaseIdle || phase == kPhaseBlocked; }

}  // namespace

Result<crypto::Secret> ParseEd25519Priv(std::string_view pem) {
  auto block = crypto::DecodePem(pem);
  if (!block) return Fail(Error("private key is not PEM"));
  auto parsed = crypto::ParsePkcs8(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse private key"));
  if (!parsed->is_ed25519) return Fail(Errorf("private key is {}, want ed25519", parsed->type_name));
  return std::move(parsed->seed);
}

Instant Rotator::Now() const { return client->GetClock().Now().wall; }

std::string Rotator::Passphrase() const {
  return std::string(crypto::ResolveSigningPassphrase(data_dir, env).view());
}

Result<Rotator::CurrentKey> Rotator::LoadCurrentKey() const {
  auto pair = crypto::LoadKeyPair(data_dir, Passphrase(), env);
  if (!pair) return Fail(pair.error());
  if (!pair->has_value()) return Fail(Errorf("no device key at {}/keys/tovra.key — nothing to rotate", data_dir));
  auto seed = ParseEd25519Priv((*pair)->private_key.view());
  if (!seed) return Fail(seed.error());
  return CurrentKey{std::move(**pair), std::move(*seed)};
}

Error Rotator::SaveError(const RotationState& s, const Error& err) {
  RotationState copy = s;
  copy.last_error = err.Text();
  copy.last_error_class = RotationClassOf(err);
  if (auto st = SaveRotationState(data_dir, copy); !st) {
    log::Warn("rotation: could not persist error state: {}", st.error());
  }
  return err;
}

Status Rotator::Rotate() {
  auto lock = AcquireRotationLock(data_dir);
  if (!lock) return Fail(lock.error());
  if (auto st = DrainDiscardedRetires(); !st) {
    log::Warn("rotation: discarded-binding retire not yet confirmed (will keep retrying): {}", st.error());
  }
  auto loaded = LoadRotationState(data_dir);
  if (loaded.err) return Fail(*loaded.err);
  RotationState s = std::move(loaded.state);
  for (;;) {
    const std::string phase = s.phase;
    if (IdleLike(phase)) {
      if (auto st = client->RotationEligible(); !st) return Fail(SaveError(s, st.error()));
      if (auto cur = LoadCurrentKey(); !cur) return Fail(SaveError(s, cur.error()));
      if (auto st = CheckRotationClockSkew(*client); !st) {
        s.phase = std::string(kPhaseBlocked);
        return Fail(SaveError(s, st.error()));
      }
      if (auto st = Stage(s); !st) return Fail(SaveError(s, st.error()));
    } else if (phase == kPhasePendingRegister) {
      const crypto::NextKeyStatus next = crypto::HasNextKey(data_dir);
      if (next.staged && Now() - next.modified > kStaleSuccessorAge) {
        if (auto st = DiscardStaleNext(s); !st) return Fail(SaveError(s, st.error()));
      } else if (auto st = Register(s); !st) {
        return Fail(SaveError(s, DiagnoseRotation401(*client, st.error())));
      }
    } else if (phase == kPhasePendingProve) {
      if (auto st = Prove(s); !st) return Fail(SaveError(s, DiagnoseRotation401(*client, st.error())));
    } else if (phase == kPhasePendingCommit) {
      if (auto st = Commit(s); !st) return Fail(SaveError(s, st.error()));
    } else if (phase == kPhasePendingRetire) {
      if (auto st = Retire(s); !st) return Fail(SaveError(s, DiagnoseRotation401(*client, st.error())));
      return {};
    } else {
      return Fail(Errorf("rotation state {} is unknown to this build", textfmt::QuoteText(phase)));
    }
  }
}

Status Rotator::Stage(RotationState& s) {
  auto pass = crypto::ResolveSigningPassphraseE(data_dir, env);
  if (!pass) return Fail(Wrap(pass.error(), "cannot stage successor key"));
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  if (auto st = crypto::SaveNextKeyPair(data_dir, pair->public_key, pair->private_key.view(), pass->view()); !st) {
    return st;
  }
  s.next_pubkey = pair->public_key;
  s.next_pubkey_sha256 = PubkeySHA256(pair->public_key);
  s.next_staged_at = Now();
  s.binding_id.clear();
  s.registered_pubkey.clear();
  s.handoff_appended = false;
  return Advance(s, kPhasePendingRegister);
}

Result<std::optional<Rotator::StagedKey>> Rotator::LoadStagedKey() const {
  auto next = crypto::LoadNextKeyPair(data_dir, Passphrase());
  if (!next) return std::unexpected(next.error());
  if (!next->has_value()) return std::optional<StagedKey>();
  auto seed = ParseEd25519Priv((*next)->private_key.view());
  if (!seed) return std::unexpected(seed.error());
  return std::optional<StagedKey>(StagedKey{(*next)->public_key, std::move(*seed)});
}

Status Rotator::Advance(RotationState& s, std::string_view phase) {
  s.phase = std::string(phase);
  s.last_error.clear();
  s.last_error_class.clear();
  return SaveRotationState(data_dir, s);
}

Status Rotator::WithStagedKey(RotationState& s, const std::function<Status(const StagedKey&)>& step) {
  auto staged = LoadStagedKey();
  if (!staged) return Fail(staged.error());
  if (!*staged) {
    s.phase = std::string(kPhaseIdle);
    return SaveRotationState(data_dir, s);
  }
  return step(**staged);
}

Status Rotator::Register(RotationState& s) {
  return WithStagedKey(s, [&](const StagedKey& staged) -> Status {
    auto bound = client->RotateBind(staged.public_key, staged.seed);
    if (!bound) {
      if (RotationClassOf(bound.error()) == kRotationRefused) {
        if (auto cur = LoadCurrentKey()) {
          if (auto proof = client->ProveKey(cur->seed);
              !proof && RotationClassOf(proof.error()) == kRotationRefused) {
            s.phase = std::string(kPhaseBlocked);
            return Fail(MakeRotationError(
                kRotationNoLiveBinding,
                "rotation blocked: no_live_binding — the current device key has no live server binding (auth lane "
                "stays on the config token; re-enrollment or admin action is required)"));
          }
        }
      }
      return Fail(bound.error());
    }
    s.binding_id = bound->binding_id;
    s.registered_pubkey = bound->pubkey;
    return Advance(s, kPhasePendingProve);
  });
}

Status Rotator::Prove(RotationState& s) {
  return WithStagedKey(s, [&](const StagedKey& staged) -> Status {
    if (auto st = client->ProveKey(staged.seed); !st) return st;
    return Advance(s, kPhasePendingCommit);
  });
}

Status Rotator::Commit(RotationState& s) {
  std::lock_guard guard(commit_mu_);
  // The staged successor's public key, when one is staged.
  std::optional<std::string> staged;
  if (crypto::HasNextKey(data_dir).staged) {
    auto next = crypto::LoadNextKeyPair(data_dir, Passphrase());
    if (!next) return Fail(next.error());
    if (next->has_value()) staged = (*next)->public_key;
  }
  if (staged && (s.registered_pubkey.empty() || !crypto::PEMEqual(*staged, s.registered_pubkey))) {
    return Fail(Error(
        "REFUSING to commit rotation: staged .next pubkey does not match the Phase-2-registered binding — halted, "
        "nothing promoted"));
  }
  auto cur = LoadCurrentKey();
  if (!cur) return Fail(cur.error());
  const bool promoted = !s.registered_pubkey.empty() && crypto::PEMEqual(s.registered_pubkey, cur->pair.public_key);
  const std::string retiring = (staged && !promoted) ? cur->pair.public_key : s.old_pubkey;
  if (retiring.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto st = crypto::EnsureRetiredPubArchived(data_dir, retiring, Now()); !st) {
      return Fail(Wrap(st.error(), "archive the retiring public key (lineage trust input)"));
    }
  }
  if (staged && !promoted) {
    bool present = s.handoff_appended;
    if (has_handoff) {
      auto has = has_handoff(s.binding_id, s.registered_pubkey);
      if (!has) return Fail(Wrap(has.error(), "scan chain for this rotation's handoff row"));
      present = *has;
    }
    if (!present) {
      if (append_handoff) {
        HandoffPayload p{s.registered_pubkey, s.binding_id, reason.empty() ? std::string("cadence") : reason};
        if (auto st = append_handoff(p); !st) return Fail(Wrap(st.error(), "append device_key_rotated handoff row"));
      }
      if (!s.handoff_appended && failpoint) {
        if (auto st = failpoint(kFailpointRowUnsaved); !st) return st;
      }
    }
    if (!s.handoff_appended) {
      s.handoff_appended = true;
      s.old_pubkey = cur->pair.public_key;
      if (auto st = SaveRotationState(data_dir, s); !st) return st;
      if (failpoint) {
        if (auto st = failpoint(kFailpointBeforePromote); !st) return st;
      }
    }
  }
  if (staged) {
    if (auto st = crypto::PromoteNextKeyPair(data_dir, s.registered_pubkey); !st) return st;
  }
  auto after = LoadCurrentKey();
  if (!after) return Fail(Wrap(after.error(), "promoted key did not load back"));
  if (swap_signer) {
    if (auto st = swap_signer(after->pair); !st) return Fail(Wrap(st.error(), "swap in-process signer"));
  }
  s.key_created_at = Now();
  s.next_pubkey.clear();
  s.next_pubkey_sha256.clear();
  s.next_staged_at = Instant{};
  return Advance(s, kPhasePendingRetire);
}

Status Rotator::Retire(RotationState& s) {
  if (s.old_pubkey.empty()) {
    s.phase = std::string(kPhaseIdle);
    return SaveRotationState(data_dir, s);
  }
  auto cur = LoadCurrentKey();
  if (!cur) return Fail(cur.error());
  auto retired = client->RetirePubkey(cur->seed, s.old_pubkey);
  if (!retired) return Fail(retired.error());
  log::Info("rotation complete: retired {} predecessor binding(s); device key rotated", *retired);
  s.last_rotated_at = Now();
  s.old_pubkey.clear();
  s.binding_id.clear();
  s.registered_pubkey.clear();
  s.handoff_appended = false;
  return Advance(s, kPhaseIdle);
}

Status Rotator::DiscardStaleNext(RotationState& s) {
  if (!s.next_pubkey.empty()) {
    if (auto cur = LoadCurrentKey()) {
      // A bind may have reached the server without its answer being saved.
      if (auto r = client->RetirePubkey(cur->seed, s.next_pubkey); !r) {
        s.discarded_pending_retire.push_back(DiscardedNext{s.next_pubkey, s.next_pubkey_sha256, Now()});
        log::Warn(
            "rotation: discarded a stale .next but could not confirm its binding retire ({}) — recorded in "
            "discarded_pending_retire for boot-resume",
            r.error());
      }
    }
  }
  if (auto st = crypto::DiscardNextKey(data_dir); !st) return st;
  s.phase = std::string(kPhaseIdle);
  s.next_pubkey.clear();
  s.next_pubkey_sha256.clear();
  s.next_staged_at = Instant{};
  s.binding_id.clear();
  s.registered_pubkey.clear();
  s.handoff_appended = false;
  return SaveRotationState(data_dir, s);
}

Status Rotator::DrainDiscardedRetires() {
  auto loaded = LoadRotationState(data_dir);
  if (loaded.err) return Fail(*loaded.err);
  RotationState s = std::move(loaded.state);
  if (s.discarded_pending_retire.empty()) return {};
  auto cur = LoadCurrentKey();
  if (!cur) return Fail(cur.error());
  std::vector<DiscardedNext> kept;
  std::optional<Error> first;
  for (auto& d : s.discarded_pending_retire) {
    if (auto r = client->RetirePubkey(cur->seed, d.pubkey); !r) {
      if (!first) first = r.error();
      kept.push_back(std::move(d));
    }
  }
  s.discarded_pending_retire = std::move(kept);
  if (auto st = SaveRotationState(data_dir, s); !st) return st;
  if (first) return Fail(*first);
  return {};
}

Result<bool> ResumePromoteBeforeSigner(std::string_view data_dir) {
  auto lock = AcquireRotationLock(data_dir);
  if (!lock) {
    if (Is(lock.error(), kErrRotationInProgress)) return false;
    return Fail(lock.error());
  }
  auto loaded = LoadRotationState(data_dir);
  if (loaded.err) return Fail(*loaded.err);
  const RotationState& s = loaded.state;
  if (s.phase != kPhasePendingCommit || !s.handoff_appended || !crypto::HasNextKey(data_dir).staged) return false;
  if (auto st = crypto::PromoteNextKeyPair(data_dir, s.registered_pubkey); !st) return Fail(st.error());
  return true;
}

}  // namespace tovra::cloud
