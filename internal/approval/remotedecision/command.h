// Signed machine commands: the envelope is checked against the pinned keys,
// bound to the command about to run, this machine and its organisations, and
// kept against replay. Every outcome is a word; Runnable is the one answer a
// caller acts on. The replay set and the per-organisation sequence marks live
// in a 0600 state file of the data folder, flushed before a verified result
// returns, so a restart does not reopen replays.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::approval::remotedecision {

inline constexpr std::string_view kCommandStateFileName = "command-replay-state.json";
inline constexpr std::size_t kCommandReplayCap = 4096;
inline constexpr std::int64_t kCommandStateCap = 4 << 20;

struct CommandEnvelope {
  int64_t v = 0;
  std::string type, command_id, payload_sha256, org_id, machine_id;
  int64_t seq = 0;
  std::string nonce, expires_at;
};

struct CommandBinding {
  std::string command_id, type, target_session_id, machine_id;
  std::vector<std::string> orgs;
};

struct CommandResult {
  std::string outcome;  // "unsigned", "no_key", "bad_signature", "binding_mismatch",
                        // "machine_mismatch", "org_mismatch", "replay", "verified"
  std::string field;
  bool expired = false;
  bool seq_regressed = false;
  bool org_unchecked = false;
  // Why the replay state could not be read or written; such a command is
  // never runnable.
  std::string state_error;
  bool saved = false;  // the replay state holding this command reached the disk

  // "verified", not expired, and its replay entry saved: the only results a
  // caller may carry out, whatever its checking mode.
  bool Runnable() const { return outcome == "verified" && !expired && saved && state_error.empty(); }
  // The outcome, "%s (%s)" with the field, and the state error when there is one.
  std::string String() const;
};

std::string CommandPayloadBytes(std::string_view type, const std::vector<std::pair<std::string, std::string>>& kv);
std::string TerminateSessionPayloadSHA256(std::string_view target_session_id);
std::string CommandSigningBytes(const CommandEnvelope& e);
Result<CommandEnvelope> DecodeEnvelope(std::string_view raw);

class CommandVerifier {
 public:
  // Keeps the 32-byte keys in order. With a state path the replay state is
  // loaded from it (stale entries dropped at now); a file that cannot be read
  // or parsed leaves the verifier refusing every command until it is repaired
  // or removed. An empty path keeps the state in memory only.
  CommandVerifier(const std::vector<std::string>& keys, std::string state_path,
                  std::chrono::system_clock::time_point now);

  std::size_t KeyCount() const { return keys_.size(); }
  // Closes the current fetch batch.
  void BeginClaim();
  CommandResult Verify(std::string_view envelope, std::string_view sig_text, std::chrono::system_clock::time_point now,
                       const CommandBinding& b);
  // The load error, when the state file was unusable.
  const std::optional<Error>& state_error() const { return state_error_; }

 private:
  Status SaveLocked();

  std::vector<std::string> keys_;
  std::string state_path_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
  std::size_t max_ = kCommandReplayCap;
  std::map<std::string, int64_t> hwm_;
  std::map<std::string, int64_t> batch_max_;
  std::optional<Error> state_error_;
};

// Verify on a verifier that may be missing.
CommandResult VerifyCommand(CommandVerifier* v, std::string_view envelope, std::string_view sig_text,
                            std::chrono::system_clock::time_point now, const CommandBinding& b);

}  // namespace tovra::approval::remotedecision
