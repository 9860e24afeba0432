#include "internal/crypto/seed.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/crypto/atomic_file.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/crypto/warnings.h"
#include "internal/filemode/filemode.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/secfile/secfile.h"

namespace tovra::crypto {
namespace {

// HKDF labels of the CA-key sealing key. Changing either makes every sealed
// CA key unreadable.
constexpr std::string_view kCaKeySalt = "tovra ca-key encryption";
constexpr std::string_view kCaKeyInfo = "v1";
static_assert(kCaKeySalt.size() == 23);
static_assert(kCaKeyInfo.size() == 2);

Result<Secret> ReadSeedFile(const std::string& path) {
  auto bytes = safeopen::ReadFileNoFollow(path, kMachineSeedReadCap);
  if (!bytes) return Fail(bytes.error());
  return Secret(std::move(*bytes));
}

}  // namespace

std::string MachineSeedPath(std::string_view data_dir) { return paths::Join({data_dir, ".machine-seed"}); }

std::string LegacyMachineSeedPath(std::string_view data_dir) {
  return paths::Join({data_dir, "ca", ".machine-seed"});
}

Result<Secret> ValidateSeed(Secret seed, std::string_view path) {
  if (seed.size() == kMachineSeedSize) return seed;
  return Fail(Errorf(
      "machine seed at {} is {} bytes, want {}: refusing to derive a key from a truncated seed (the CA key and "
      "keys/tovra.key would fail to decrypt with a misleading \"wrong passphrase\" error). Restore this file from "
      "a backup",
      path, seed.size(), kMachineSeedSize));
}

Result<Secret> ReadMachineSeed(std::string_view data_dir) {
  const std::string active_path = MachineSeedPath(data_dir);
  const std::string legacy_path = LegacyMachineSeedPath(data_dir);
  auto active = ReadSeedFile(active_path);
  if (!active) {
    if (!IsNotExist(active.error())) return Fail(Wrap(active.error(), "read machine seed"));
    auto legacy = ReadSeedFile(legacy_path);
    if (!legacy) {
      // With neither copy, the seed that is missing is the active one: the
      // legacy place is only where an older build kept it.
      return Fail(Wrap(IsNotExist(legacy.error()) ? active.error() : legacy.error(), "read machine seed"));
    }
    auto valid = ValidateSeed(std::move(*legacy), legacy_path);
    if (!valid) return Fail(valid.error());
    if (auto w = WriteSecretAtomic(active_path, valid->view()); !w) {
      EmitWarning(fmt::format("WARNING: could not migrate machine seed to {}: {}\n", active_path, w.error()));
      return valid;
    }
    auto back = ReadSeedFile(active_path);
    if (!back || !(*back == *valid)) {
      EmitWarning("WARNING: machine seed migration did not verify; keeping legacy copy\n");
    }
    return valid;
  }
  auto valid = ValidateSeed(std::move(*active), active_path);
  if (!valid) {
    auto legacy = ReadSeedFile(legacy_path);
    if (legacy) {
      if (auto lv = ValidateSeed(std::move(*legacy), legacy_path)) {
        EmitWarning(fmt::format(
            "WARNING: {}\n  Recovering from the legacy seed at {}. Remove the corrupt file and it will be "
            "rewritten.\n",
            valid.error(), legacy_path));
        return lv;
      }
    }
    return Fail(valid.error());
  }
  if (auto legacy = ReadSeedFile(legacy_path); legacy && legacy->size() == kMachineSeedSize && !(*legacy == *valid)) {
    EmitWarning(fmt::format(
        "WARNING: two DIFFERENT machine seeds exist —\n  active: {}\n  legacy: {}\n  A rolled-back daemon likely "
        "regenerated the legacy one and re-encrypted\n  keys/tovra.key under it. If decryption fails, the legacy "
        "seed is the\n  one that matches your keys.\n",
        active_path, legacy_path));
  }
  return valid;
}

Status PrepareDataDir(std::string_view data_dir) {
  if (auto s = filemode::EnsureDataDir(data_dir); !s) return Fail(Wrap(s.error(), "create data dir"));
  if (auto s = secfile::SecureDir(data_dir); !s) {
    EmitWarning(fmt::format("WARNING: could not restrict data dir {}: {}\n", data_dir, s.error()));
    return {};
  }
  // The protected list leaves the folder owner-only; other accounts may still
  // pass through it (0711), as every account may on the Windows build, so that
  // the hooks of every user reach the shared unevaluated-call spool inside.
  // What the folder holds keeps its own owner-only modes.
  if (::chmod(std::string(data_dir).c_str(), 0711) != 0) {
    EmitWarning(fmt::format("WARNING: could not set data dir {} to 0711: {}\n", data_dir,
                            Error::FromErrno(errno, "chmod")));
  }
  return {};
}

Result<Secret> EnsureMachineSeed(std::string_view data_dir) {
  if (auto s = PrepareDataDir(data_dir); !s) return Fail(s.error());
  auto seed = ReadMachineSeed(data_dir);
  if (seed) return seed;
  if (!IsNotExist(seed.error())) return Fail(seed.error());
  auto fresh = RandomBytes(kMachineSeedSize);
  if (!fresh) return Fail(Wrap(fresh.error(), "generate seed"));
  if (auto w = WriteSecretAtomic(MachineSeedPath(data_dir), fresh->view()); !w) {
    return Fail(Wrap(w.error(), "write seed"));
  }
  return fresh;
}

Result<Secret> DeriveEncryptionKey(std::string_view data_dir) {
  if (auto s = PrepareDataDir(data_dir); !s) return Fail(s.error());
  auto seed = EnsureMachineSeed(data_dir);
  if (!seed) return Fail(seed.error());
  auto key = HkdfSha256(seed->view(), kCaKeySalt, kCaKeyInfo, 32);
  if (!key) return Fail(Wrap(key.error(), "derive key"));
  return key;
}

}  // namespace tovra::crypto
