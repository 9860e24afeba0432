// The user-presence key store: one pinned public key per console user in
// presence-keys.json of the approval folder, saved atomically (file and
// folder flushed) and read without following a final link.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::approval::presence {

inline constexpr std::string_view kKeyStoreFileName = "presence-keys.json";
inline constexpr std::int64_t kKeyStoreCap = 4 << 20;

struct PinnedKey {
  std::string alg;
  std::string pub;  // as enrolled
  bool attested = false;
  std::chrono::system_clock::time_point enrolled_at;
  // SHA-256 of the enrolled bytes, lowercase hexadecimal.
  std::string Fingerprint() const;
};

struct KeyEvent {
  std::string type;  // "APPROVAL_KEY_ENROLLED" or "APPROVAL_KEY_RESET"
  std::string user, alg;
  bool attested = false;
  std::string fingerprint;
  std::chrono::system_clock::time_point at;
};

struct Proof {
  std::string alg;
  std::string sig;
};

struct KeyStoreOptions {
  bool require_attested = false;
  std::function<void(const KeyEvent&)> on_event;
  clock::Clock* clock = nullptr;  // the system clock when null
};

class KeyStore {
 public:
  // A missing file is an empty store; anything unreadable, unparsable or
  // holding an unusable key fails.
  static Result<std::unique_ptr<KeyStore>> Open(std::string path, KeyStoreOptions opts);

  std::optional<PinnedKey> Get(std::string_view user) const;
  Status Enroll(std::string_view user, std::string_view alg, std::string_view pub, bool attested);
  // Whether a key was removed.
  Result<bool> Reset(std::string_view user);
  // The method word of a proof that verifies under the user's pinned key.
  Result<std::string> VerifyAllow(std::string_view user, std::string_view request_id, std::string_view challenge,
                                  std::chrono::system_clock::time_point expires,
                                  std::chrono::system_clock::time_point now, const Proof& proof) const;

 private:
  KeyStore(std::string path, KeyStoreOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  Status SaveLocked(const std::map<std::string, PinnedKey>& keys) const;
  void Emit(const KeyEvent& e) const;
  std::chrono::system_clock::time_point Now() const;

  std::string path_;
  KeyStoreOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, PinnedKey> keys_;
};

// The file's bytes for a set of keys (indented by two spaces, no final newline).
Result<std::string> MarshalKeyStore(const std::map<std::string, PinnedKey>& keys);

}  // namespace tovra::approval::presence
