#include "internal/audit/signer.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/random.h"
#include "internal/crypto/secret.h"
#include "internal/log/log.h"

namespace tovra::audit {
namespace {

constexpr int64_t kLogEvery = 100000;

bool ShouldLog(int64_t n) { return n == 1 || n % kLogEvery == 0; }

}  // namespace

// The installed key material. The expanded signing key is derived once per
// installation, on first use, so rows are not each paying for a key parse;
// the signatures are the same ones SignData makes (Ed25519 is deterministic).
struct Signer::Keys {
  std::string private_key;
  std::string public_key;
  std::string policy_hash;

  mutable std::once_flag once;
  mutable std::array<unsigned char, crypto_sign_ed25519_SECRETKEYBYTES> sk{};
  mutable std::optional<Error> parse_error;

  ~Keys() {
    sodium_memzero(sk.data(), sk.size());
    crypto::Wipe(const_cast<std::string&>(private_key));
  }

  Result<std::string> SignText(std::string_view message) const {
    std::call_once(once, [&] {
      if (sodium_init() < 0) {
        parse_error = Error("ed25519: libsodium failed to initialise");
        return;
      }
      auto block = crypto::DecodePem(private_key);
      if (!block) {
        parse_error = Error("failed to decode PEM block");
        return;
      }
      auto parsed = crypto::ParsePkcs8(block->bytes);
      crypto::Wipe(block->bytes);
      if (!parsed) {
        parse_error = Wrap(parsed.error(), "parse private key");
        return;
      }
      if (!parsed->is_ed25519 || parsed->seed.size() != crypto_sign_ed25519_SEEDBYTES) {
        parse_error = Error("key is not Ed25519");
        return;
      }
      std::array<unsigned char, crypto_sign_ed25519_PUBLICKEYBYTES> pk{};
      crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), parsed->seed.bytes());
    });
    if (parse_error) return Fail(*parse_error);
    std::array<unsigned char, crypto_sign_ed25519_BYTES> sig{};
    if (crypto_sign_ed25519_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), sk.data()) != 0) {
      return Fail(Error("ed25519: signing failed"));
    }
    std::string hex(sig.size() * 2, '\0');
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sig.size(); ++i) {
      hex[2 * i] = kHex[sig[i] >> 4];
      hex[2 * i + 1] = kHex[sig[i] & 0xf];
    }
    return hex;
  }
};

Signer::Signer() : keys_(std::make_shared<Keys>()) {}
Signer::~Signer() = default;

void Signer::Set(std::string_view private_key_pem, std::string_view public_key_pem, std::string_view policy_hash) {
  auto keys = std::make_shared<Keys>();
  const bool ok = !private_key_pem.empty() && !public_key_pem.empty();
  if (ok) {
    keys->private_key = std::string(private_key_pem);
    keys->public_key = std::string(public_key_pem);
    keys->policy_hash = std::string(policy_hash);
  }
  std::unique_lock lock(mu_);
  keys_ = std::move(keys);
  state_ = ok ? "installed" : "failed";
  fail_reason_ = ok ? "" : std::string(kSignerEmptyKeyReason);
}

void Signer::SetBroken(const Error* err) {
  std::unique_lock lock(mu_);
  if (state_ == "failed") return;
  state_ = "failed";
  fail_reason_ = err != nullptr
                     ? "signing failed at runtime with key material present (the key is loadable but unusable): " +
                           err->Text()
                     : "signing failed at runtime with no reported error";
}

void Signer::SetUnavailable(const Error* err) {
  std::unique_lock lock(mu_);
  state_ = "failed";
  fail_reason_ = err != nullptr ? err->Text() : "install failed with no reported error";
}

std::pair<std::string, std::string> Signer::State() const {
  std::shared_lock lock(mu_);
  if (state_.empty()) return {"absent", ""};
  return {state_, fail_reason_};
}

std::shared_ptr<const Signer::Keys> Signer::Snapshot() const {
  std::shared_lock lock(mu_);
  return keys_;
}

void Signer::CountUnsigned(const Error* sign_error) {
  const int64_t n = unsigned_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (sign_error != nullptr) {
    SetBroken(sign_error);
    if (ShouldLog(n)) log::Error("audit: cannot sign entry, writing it UNSIGNED ({} so far): {}", n, *sign_error);
  } else if (ShouldLog(n)) {
    log::Error(
        "audit: writing UNSIGNED row ({} so far) — no signer configured, so the audit log carries no tamper evidence "
        "for this run.",
        n);
  }
}

Entry Signer::SignEntry(Entry row, std::string_view previous_signature) {
  const std::shared_ptr<const Keys> keys = Snapshot();
  if (keys->private_key.empty() || keys->public_key.empty()) {
    CountUnsigned(nullptr);
    return row;
  }
  if (!previous_signature.empty()) row.prev_hash = LinkHash(previous_signature);
  row.public_key = keys->public_key;
  if (row.policy_hash.empty()) row.policy_hash = keys->policy_hash;
  if (row.nonce.empty()) {
    auto nonce = NextNonce();
    if (!nonce) {
      Error err = Wrap(nonce.error(), "nonce");
      CountUnsigned(&err);
      return row;
    }
    row.nonce = std::move(*nonce);
  }
  auto text = CanonicalOf(row);
  if (!text) {
    Error err = Wrap(text.error(), "canonicalize");
    CountUnsigned(&err);
    return row;
  }
  auto sig = keys->SignText(*text);
  if (!sig) {
    Error err = Wrap(sig.error(), "sign");
    CountUnsigned(&err);
    return row;
  }
  row.signature = std::move(*sig);
  return row;
}

namespace {

// A version-4 UUID text of 16 random bytes.
std::string FormatUUID4(const unsigned char* raw) {
  unsigned char b[16];
  std::memcpy(b, raw, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the hyphen already there
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace

Result<std::string> NewNonce() {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  return FormatUUID4(raw->bytes());
}

// Nonces are stored in the clear in every row, so drawing their bytes ahead of
// time keeps nothing secret in memory; it spares the random source a call per
// row.
Result<std::string> Signer::NextNonce() {
  std::lock_guard lock(nonce_mu_);
  if (nonce_next_ + 16 > nonce_bytes_.size()) {
    auto raw = crypto::RandomBytes(kNonceBatchBytes);
    if (!raw) return Fail(raw.error());
    nonce_bytes_.assign(raw->bytes(), raw->bytes() + kNonceBatchBytes);
    nonce_next_ = 0;
  }
  std::string out = FormatUUID4(nonce_bytes_.data() + nonce_next_);
  sodium_memzero(nonce_bytes_.data() + nonce_next_, 16);
  nonce_next_ += 16;
  return out;
}

}  // namespace tovra::audit
