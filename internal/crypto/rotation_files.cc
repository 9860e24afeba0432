#include "internal/crypto/rotation_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/crypto/atomic_file.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/key_envelope.h"
#include "internal/crypto/pem.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::crypto {
namespace {

constexpr std::string_view kRetiredSuffix = "-tovra.pub";

// 20250131T235959.000000001Z
std::string ArchiveStamp(std::chrono::system_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Names of the archive entries in byte order; a missing folder is empty.
Result<std::vector<std::string>> ListRetired(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return Fail(Error::FromErrno(errno, "open " + dir));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(kRetiredSuffix)) continue;
    struct stat st;
    std::string full = paths::Join({dir, name});
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Error::FromErrno(errno, "remove " + path));
}

}  // namespace

std::string NextKeyPath(std::string_view data_dir) { return paths::Join({data_dir, "keys", "tovra.key.next"}); }
std::string NextPubPath(std::string_view data_dir) { return paths::Join({data_dir, "keys", "tovra.pub.next"}); }
std::string RetiredKeysDir(std::string_view data_dir) { return paths::Join({data_dir, "keys", "retired"}); }
std::string RotationStatePath(std::string_view data_dir) {
  return paths::Join({data_dir, "keys", "rotation-state.json"});
}

bool PEMEqual(std::string_view a, std::string_view b) { return textfmt::TrimSpaceASCII(a) == textfmt::TrimSpaceASCII(b); }

Status SaveNextKeyPair(std::string_view data_dir, std::string_view public_pem, std::string_view private_pem,
                       std::string_view passphrase) {
  const std::string key_path = NextKeyPath(data_dir);
  if (passphrase.empty()) {
    return Fail(Errorf("refusing to stage an UNENCRYPTED successor key at {}: no passphrase available", key_path));
  }
  if (auto s = EnsurePrivateDir(KeyDir(data_dir)); !s) return s;
  auto envelope = EncryptPrivateKey(private_pem, passphrase);
  if (!envelope) return Fail(Wrap(envelope.error(), "encrypt successor private key"));
  if (auto s = WriteSecretAtomic(key_path, *envelope); !s) return s;
  return WriteSecretAtomic(NextPubPath(data_dir), public_pem);
}

Result<std::optional<KeyPair>> LoadNextKeyPair(std::string_view data_dir, std::string_view passphrase) {
  const std::string key_path = NextKeyPath(data_dir);
  auto content = safeopen::ReadFileNoFollow(key_path, kKeyFileReadCap);
  if (!content) {
    if (IsNotExist(content.error())) return std::optional<KeyPair>();
    return Fail(content.error());
  }
  Secret text(std::move(*content));
  if (!IsEncryptedKey(text.view())) {
    return Fail(Errorf("staged successor key {} is NOT encrypted; refusing to load it", key_path));
  }
  auto opened = DecryptPrivateKey(text.view(), passphrase);
  if (!opened) return Fail(Error("wrong passphrase — could not decrypt staged successor key"));
  KeyPair pair;
  pair.private_key = std::move(*opened);
  auto pub = safeopen::ReadFileNoFollow(NextPubPath(data_dir), kKeyFileReadCap);
  if (pub) {
    pair.public_key = std::move(*pub);
  } else {
    auto derived = PublicKeyPEMFromPrivate(pair.private_key.view());
    if (!derived) return Fail(Wrap(derived.error(), "tovra.pub.next missing and underivable"));
    pair.public_key = std::move(*derived);
  }
  return std::optional<KeyPair>(std::move(pair));
}

NextKeyStatus HasNextKey(std::string_view data_dir) {
  struct stat st;
  if (::stat(NextKeyPath(data_dir).c_str(), &st) != 0) return {};
  NextKeyStatus out;
  out.staged = true;
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

Status DiscardNextKey(std::string_view data_dir) {
  if (auto s = RemoveIfPresent(NextKeyPath(data_dir)); !s) return s;
  return RemoveIfPresent(NextPubPath(data_dir));
}

Result<std::string> ArchiveRetiredPub(std::string_view data_dir, std::string_view public_pem,
                                      std::chrono::system_clock::time_point at) {
  const std::string dir = RetiredKeysDir(data_dir);
  if (auto s = EnsurePrivateDir(dir); !s) return Fail(s.error());
  std::string path = paths::Join({dir, ArchiveStamp(at) + std::string(kRetiredSuffix)});
  if (auto s = WriteSecretAtomic(path, public_pem); !s) return Fail(s.error());
  return path;
}

Status ValidateArchivablePub(std::string_view public_pem) {
  std::string_view rest;
  auto block = DecodePem(public_pem, &rest);
  if (!block) {
    return Fail(Error(
        "the bytes are not PEM (no BEGIN/END block) — a non-PEM entry in the FOREVER archive matches no signing "
        "key and can never be explained"));
  }
  if (block->type != "PUBLIC KEY") {
    return Fail(Errorf("PEM block type is {}, want \"PUBLIC KEY\"", textfmt::QuoteText(block->type)));
  }
  if (!textfmt::TrimSpaceASCII(rest).empty()) {
    return Fail(Error("trailing data after the PEM block — one archive entry is exactly one key"));
  }
  auto parsed = ParseSpki(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "PEM block is not a parseable SPKI public key"));
  if (!parsed->is_ed25519) {
    return Fail(Errorf("public key is {}, want ed25519 (the tri-role device key)", parsed->type_name));
  }
  return {};
}

Result<ArchiveResult> EnsureRetiredPubArchived(std::string_view data_dir, std::string_view public_pem,
                                               std::chrono::system_clock::time_point at) {
  const std::string dir = RetiredKeysDir(data_dir);
  std::string_view trimmed = textfmt::TrimSpaceASCII(public_pem);
  if (trimmed.empty()) {
    return Fail(Errorf(
        "refusing to archive an EMPTY retired public key under {}: an empty archive entry would vouch for nothing "
        "and read as tampering",
        dir));
  }
  if (auto s = ValidateArchivablePub(trimmed); !s) {
    return Fail(Wrap(s.error(), fmt::format("refusing to archive a retired public key under {}", dir)));
  }
  auto names = ListRetired(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    std::string path = paths::Join({dir, name});
    auto content = safeopen::ReadFileNoFollow(path, kKeyFileReadCap);
    if (!content) return Fail(content.error());
    if (PEMEqual(*content, trimmed)) return ArchiveResult{std::move(path), false};
  }
  auto path = ArchiveRetiredPub(data_dir, public_pem, at);
  if (!path) return Fail(path.error());
  return ArchiveResult{std::move(*path), true};
}

Result<std::vector<std::string>> RetiredPubs(std::string_view data_dir) {
  const std::string dir = RetiredKeysDir(data_dir);
  auto names = ListRetired(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    auto content = safeopen::ReadFileNoFollow(paths::Join({dir, name}), kKeyFileReadCap);
    if (!content) return Fail(content.error());
    out.push_back(std::move(*content));
  }
  return out;
}

Status PromoteNextKeyPair(std::string_view data_dir, std::string_view expected_public_pem) {
  const std::string key_next = NextKeyPath(data_dir);
  auto key = safeopen::ReadFileNoFollow(key_next, kKeyFileReadCap);
  if (!key) {
    if (IsNotExist(key.error())) return {};
    return Fail(key.error());
  }
  Secret envelope(std::move(*key));
  if (!IsEncryptedKey(envelope.view())) {
    return Fail(Errorf(
        "REFUSING to promote {}: staged successor is NOT encrypted (a plaintext .next is a defect to halt on, not "
        "promote)",
        key_next));
  }
  auto pub = safeopen::ReadFileNoFollow(NextPubPath(data_dir), kKeyFileReadCap);
  if (!pub) return Fail(Wrap(pub.error(), "cannot promote: read staged successor pubkey"));
  if (textfmt::TrimSpaceASCII(expected_public_pem).empty() || !PEMEqual(expected_public_pem, *pub)) {
    return Fail(Errorf(
        "REFUSING to promote {}: staged successor pubkey does not match the Phase-2-registered binding's pubkey — "
        "a .next swapped or corrupted after registration must not be promoted onto a binding it does not match",
        key_next));
  }
  if (auto s = WriteSecretAtomic(PrivateKeyPath(data_dir), envelope.view()); !s) {
    return Fail(Wrap(s.error(), "promote successor key"));
  }
  if (auto s = WriteSecretAtomic(PublicKeyPath(data_dir), *pub); !s) {
    return Fail(Wrap(s.error(), "promote successor pubkey"));
  }
  return DiscardNextKey(data_dir);
}

}  // namespace tovra::crypto
