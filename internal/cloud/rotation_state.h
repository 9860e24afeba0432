// The progress of a device-key rotation, kept in keys/rotation-state.json of
// the data folder, and the lock (keys/rotation.lock) that lets one rotation
// run at a time on the machine.
//
// The state file is replaced whole through a synced temporary file, so a
// reader sees the old or the new state and a completed save survives a power
// cut. The lock is an open-file-description lock on the first byte: a second
// attempt fails at once, from another process or from this one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"

namespace tovra::cloud {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseBlocked = "blocked";
inline constexpr std::string_view kPhasePendingRegister = "pending_register";
inline constexpr std::string_view kPhasePendingProve = "pending_prove";
inline constexpr std::string_view kPhasePendingCommit = "pending_commit";
inline constexpr std::string_view kPhasePendingRetire = "pending_retire";

inline constexpr long kRotationStateCap = 65536;
inline constexpr std::string_view kRotationStateFile = "rotation-state.json";
inline constexpr std::string_view kRotationLockFile = "rotation.lock";

inline constexpr Sentinel kErrRotationInProgress{"a rotation is already in progress"};

using Instant = std::chrono::system_clock::time_point;

struct DiscardedNext {
  std::string pubkey;
  std::string pubkey_sha256;
  Instant discarded_at{};
  bool operator==(const DiscardedNext&) const = default;
};

// A zero Instant ({}) means unset; it is written as the first instant of
// year 1, as the file has always held it.
struct RotationState {
  Instant key_created_at{};
  Instant last_rotated_at{};
  std::string phase{kPhaseIdle};
  std::string next_pubkey;
  std::string next_pubkey_sha256;
  Instant next_staged_at{};
  std::string binding_id;
  std::string registered_pubkey;
  bool handoff_appended = false;
  std::string old_pubkey;
  std::vector<DiscardedNext> discarded_pending_retire;
  std::string last_error;
  std::string last_error_class;
  bool operator==(const RotationState&) const = default;
};

// The file's text: two-space indent, no trailing line feed.
Result<std::string> EncodeRotationState(const RotationState& s);
// Decodes onto the default state; an empty phase reads as "idle".
Result<RotationState> DecodeRotationState(std::string_view text);

// The state, the default one when the file does not exist. Any other failure
// gives the default state with the error (a corrupt file: "rotation-state.json
// is corrupt (scheduler state only — verify verdicts are unaffected): ...").
struct LoadedRotationState {
  RotationState state;
  std::optional<Error> err;
};
LoadedRotationState LoadRotationState(std::string_view data_dir);
Status SaveRotationState(std::string_view data_dir, const RotationState& s);

// A held rotation lock; released (unlocked and closed) when destroyed.
class RotationLock {
 public:
  RotationLock() = default;
  explicit RotationLock(safeopen::File f) : f_(std::move(f)) {}
  RotationLock(RotationLock&&) = default;
  RotationLock& operator=(RotationLock&&) = default;
  ~RotationLock() { Release(); }
  void Release();

 private:
  safeopen::File f_;
};

// Fails at once when another holder has it: "a rotation is already in
// progress (another process holds rotation.lock)", recognisable by
// kErrRotationInProgress.
Result<RotationLock> AcquireRotationLock(std::string_view data_dir);

}  // namespace tovra::cloud
