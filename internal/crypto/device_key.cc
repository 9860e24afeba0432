#include "internal/crypto/device_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/crypto/atomic_file.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/key_envelope.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/seed.h"
#include "internal/crypto/warnings.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::crypto {
namespace {

// HKDF labels of the derived signing passphrase. Changing either makes every
// key enveloped under a derived passphrase unreadable.
constexpr std::string_view kPassphraseSalt = "tovra signing-key passphrase";
constexpr std::string_view kPassphraseInfo = "v1";
static_assert(kPassphraseSalt.size() == 28);
static_assert(kPassphraseInfo.size() == 2);

std::atomic<bool>& PlaintextWarned() {
  static std::atomic<bool> warned{false};
  return warned;
}

bool PassphraseSet(const EnvLookup& env) {
  auto v = env("TOVRA_PASSPHRASE");
  return v && !v->empty();
}

// tovra.key as stored: no link followed, at most kKeyFileReadCap bytes, and
// owned by the account this process runs as. The key file's protected access
// list admits only the machine's own accounts; a key file that another
// account owns could have been put there, or swapped, by that account.
Result<std::string> ReadOwnedKeyFile(const std::string& path) {
  auto file = safeopen::OpenNoFollow(path);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat {}", path)));
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf(
        "signing key at {} is owned by uid {}, not by uid {} that this process runs as: another account could "
        "have replaced it, so it is not used; rows stay unsigned until the file is restored with its proper owner",
        path, st.st_uid, ::geteuid()));
  }
  auto data = safeopen::ReadAll(*file, path, kKeyFileReadCap);
  (void)file->Close();
  return data;
}

// The raw public key of a public key PEM.
Result<std::string> RawPublicKey(std::string_view public_pem) {
  auto block = DecodePem(public_pem);
  if (!block) return Fail(Error("public key is not PEM"));
  auto parsed = ParseSpki(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse public key"));
  if (!parsed->is_ed25519) return Fail(Errorf("public key is {}, want ed25519", parsed->type_name));
  return parsed->raw;
}

// Whether public_pem is the public half of private_pem; an error when either
// does not parse.
Result<bool> HalvesMatch(std::string_view public_pem, std::string_view private_pem) {
  auto derived = PublicKeyPEMFromPrivate(private_pem);
  if (!derived) return Fail(derived.error());
  auto want = RawPublicKey(*derived);
  if (!want) return Fail(want.error());
  auto have = RawPublicKey(public_pem);
  if (!have) return Fail(have.error());
  return *want == *have;
}

Error MismatchError(std::string_view pub_path, std::string_view key_path) {
  return Errorf(
      "signing key files do not match: {} is not the public half of {} (finish an interrupted key rotation or "
      "restore both files from one backup)",
      pub_path, key_path);
}

}  // namespace

const EnvLookup& ProcessEnv() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return lookup;
}

std::string KeyDir(std::string_view data_dir) { return paths::Join({data_dir, "keys"}); }
std::string PrivateKeyPath(std::string_view data_dir) { return paths::Join({data_dir, "keys", "tovra.key"}); }
std::string PublicKeyPath(std::string_view data_dir) { return paths::Join({data_dir, "keys", "tovra.pub"}); }

Result<Secret> DeriveSigningPassphrase(std::string_view data_dir) {
  auto seed = ReadMachineSeed(data_dir);
  if (!seed) return Fail(seed.error());
  auto bytes = HkdfSha256(seed->view(), kPassphraseSalt, kPassphraseInfo, 32);
  if (!bytes) return Fail(Wrap(bytes.error(), "derive signing passphrase"));
  return Secret(HexEncode(bytes->view()));
}

Result<Secret> ResolveSigningPassphraseE(std::string_view data_dir, const EnvLookup& env) {
  if (auto v = env("TOVRA_PASSPHRASE"); v && !v->empty()) {
    Secret pass(std::move(*v));
    return pass;
  }
  auto derived = DeriveSigningPassphrase(data_dir);
  if (derived) return derived;
  EmitWarning(fmt::format("WARNING: cannot derive the signing-key passphrase from the machine seed: {}\n",
                          derived.error()));
  return Fail(WrapAs(derived.error(),
                     fmt::format("cannot derive the signing-key passphrase from the machine seed (TOVRA_PASSPHRASE "
                                 "is unset, which is normal in production): {}",
                                 derived.error())));
}

Secret ResolveSigningPassphrase(std::string_view data_dir, const EnvLookup& env) {
  auto pass = ResolveSigningPassphraseE(data_dir, env);
  if (!pass) return Secret();
  return std::move(*pass);
}

Result<KeyPair> GenerateKeyPair() {
  auto seed = GenerateEd25519Seed();
  if (!seed) return Fail(Wrap(seed.error(), "generate key"));
  auto pub = Ed25519PublicFromSeed(seed->view());
  if (!pub) return Fail(Wrap(pub.error(), "marshal public key"));
  Secret der = MarshalEd25519Pkcs8(seed->view());
  KeyPair pair;
  pair.private_key = Secret(EncodePem("PRIVATE KEY", der.view()));
  pair.public_key = EncodePem("PUBLIC KEY", MarshalEd25519Spki(*pub));
  return pair;
}

Result<std::string> PublicKeyPEMFromPrivate(std::string_view private_pem) {
  auto block = DecodePem(private_pem);
  if (!block) return Fail(Error("private key is not PEM"));
  auto parsed = ParsePkcs8(block->bytes);
  Wipe(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse private key"));
  if (!parsed->is_ed25519) return Fail(Errorf("private key is {}, want ed25519", parsed->type_name));
  auto pub = Ed25519PublicFromSeed(parsed->seed.view());
  if (!pub) return Fail(Wrap(pub.error(), "marshal public key"));
  return EncodePem("PUBLIC KEY", MarshalEd25519Spki(*pub));
}

bool EncryptionSeedAvailable(std::string_view data_dir) {
  for (const std::string& path : {MachineSeedPath(data_dir), LegacyMachineSeedPath(data_dir)}) {
    auto bytes = safeopen::ReadFileNoFollow(path, kMachineSeedReadCap);
    if (!bytes) continue;
    bool ok = ValidateSeed(Secret(std::move(*bytes)), path).has_value();
    return ok;
  }
  return false;
}

KeyStateAtRest SigningKeyStateAtRest(std::string_view data_dir) {
  const std::string path = PrivateKeyPath(data_dir);
  auto content = ReadOwnedKeyFile(path);
  if (!content) {
    struct stat st;
    if (IsNotExist(content.error()) && ::lstat(path.c_str(), &st) != 0) return {"absent", false};
    return {"unreadable", false};
  }
  Secret text(std::move(*content));
  if (IsEncryptedKey(text.view())) return {"encrypted", false};
  if (!PublicKeyPEMFromPrivate(text.view())) return {"corrupt", false};
  return {"plaintext", EncryptionSeedAvailable(data_dir)};
}

Status SaveKeyPair(std::string_view data_dir, std::string_view public_pem, std::string_view private_pem,
                   std::string_view passphrase) {
  const std::string key_path = PrivateKeyPath(data_dir);
  const std::string pub_path = PublicKeyPath(data_dir);
  auto match = HalvesMatch(public_pem, private_pem);
  if (!match) return Fail(Wrap(match.error(), "refusing to save the signing key pair"));
  if (!*match) return Fail(MismatchError(pub_path, key_path));
  if (auto s = EnsurePrivateDir(KeyDir(data_dir)); !s) return s;
  std::string stored;
  if (!passphrase.empty()) {
    auto env = EncryptPrivateKey(private_pem, passphrase);
    if (!env) return Fail(Wrap(env.error(), "encrypt private key"));
    stored = std::move(*env);
  } else {
    stored = std::string(private_pem);
  }
  Status written = WriteSecretAtomic(key_path, stored);
  Wipe(stored);
  if (!written) return written;
  return WriteSecretAtomic(pub_path, public_pem);
}

Result<std::optional<KeyPair>> LoadKeyPair(std::string_view data_dir, std::string_view passphrase,
                                           const EnvLookup& env) {
  const std::string key_path = PrivateKeyPath(data_dir);
  const std::string pub_path = PublicKeyPath(data_dir);
  auto content = ReadOwnedKeyFile(key_path);
  if (!content) {
    if (IsNotExist(content.error())) return std::optional<KeyPair>();
    return Fail(content.error());
  }
  Secret text(std::move(*content));
  if (text.empty()) {
    return Fail(Errorf(
        "signing key at {} is empty (0 bytes): restore it from a backup; rows stay unsigned until then and no new "
        "identity is created over it",
        key_path));
  }
  KeyPair pair;
  const bool plaintext = !IsEncryptedKey(text.view());
  if (!plaintext) {
    if (passphrase.empty()) return Fail(Error("private key is encrypted; provide a passphrase with TOVRA_PASSPHRASE"));
    auto opened = DecryptPrivateKey(text.view(), passphrase);
    if (!opened) return Fail(Error("wrong passphrase — could not decrypt private key"));
    pair.private_key = std::move(*opened);
  } else {
    pair.private_key = std::move(text);
  }
  auto derived = PublicKeyPEMFromPrivate(pair.private_key.view());
  if (!derived) return Fail(Wrap(derived.error(), fmt::format("signing key at {} is corrupt", key_path)));
  if (plaintext && !PlaintextWarned().exchange(true)) {
    if (EncryptionSeedAvailable(data_dir)) {
      EmitWarning(fmt::format(
          "WARNING: the signing key at {} is stored in PLAINTEXT, but this host CAN encrypt it — encryption was "
          "available and is not in effect. unsigned_rows stays 0 because the rows ARE signed, so nothing else "
          "reports this. Run `tovra setup` to re-encrypt in place.\n",
          key_path));
    } else if (PassphraseSet(env)) {
      EmitWarning(fmt::format(
          "WARNING: the signing key at {} is stored in PLAINTEXT. There is no machine seed, but TOVRA_PASSPHRASE "
          "is set and `tovra setup` encrypts under the same resolved passphrase, so running it now WILL repair "
          "this.\n",
          key_path));
    } else {
      EmitWarning(fmt::format(
          "WARNING: the signing key at {} is stored in PLAINTEXT and this host cannot currently derive a "
          "passphrase, so the MACHINE SEED is the real defect — see any seed warning above. `tovra setup` "
          "re-encrypts once the seed is valid.\n",
          key_path));
    }
  }
  auto pub = safeopen::ReadFileNoFollow(pub_path, kKeyFileReadCap);
  if (!pub) {
    if (!IsNotExist(pub.error())) return Fail(pub.error());
    EmitWarning(fmt::format("WARNING: {} was missing; reconstructed it from the private key\n", pub_path));
    if (auto w = WriteSecretAtomic(pub_path, *derived); !w) {
      EmitWarning(fmt::format("WARNING: could not rewrite {}: {}\n", pub_path, w.error()));
    }
    pair.public_key = std::move(*derived);
    return std::optional<KeyPair>(std::move(pair));
  }
  auto match = HalvesMatch(*pub, pair.private_key.view());
  if (!match) return Fail(Wrap(match.error(), fmt::format("public key at {} is corrupt", pub_path)));
  if (!*match) return Fail(MismatchError(pub_path, key_path));
  pair.public_key = std::move(*pub);
  return std::optional<KeyPair>(std::move(pair));
}

Result<KeyPair> EnsureKeyPair(std::string_view data_dir, std::string_view passphrase, const EnvLookup& env) {
  auto loaded = LoadKeyPair(data_dir, passphrase, env);
  if (!loaded) return Fail(loaded.error());
  if (*loaded) return std::move(**loaded);
  const std::string key_path = PrivateKeyPath(data_dir);
  if (passphrase.empty()) {
    return Fail(Errorf(
        "refusing to generate an UNENCRYPTED signing key at {}: no passphrase is available (no TOVRA_PASSPHRASE "
        "and the machine-seed derivation failed — see the warning above for the seed's actual problem)",
        key_path));
  }
  EmitWarning(fmt::format(
      "WARNING: no signing key at {} — generating a NEW signing identity; rows signed by any previous key will "
      "verify as foreign\n",
      key_path));
  auto pair = GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  if (auto s = SaveKeyPair(data_dir, pair->public_key, pair->private_key.view(), passphrase); !s) {
    return Fail(s.error());
  }
  return std::move(*pair);
}

void ResetPlaintextWarningForTest() { PlaintextWarned().store(false); }

}  // namespace tovra::crypto
