#include "internal/cloud/machine_id.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/machine_identity.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::cloud {
namespace {

std::string Format(const unsigned char b[16]) {
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace

std::string ClientIDPath() { return paths::Join({platform::ProgramDataFolder(), "Tovra", "client.id"}); }

bool ValidClientID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string NameBasedMachineID(std::string_view serial) {
  static const unsigned char kURLNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string input(reinterpret_cast<const char*>(kURLNamespace), 16);
  input += "tovra:machine:";
  input += serial;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return Format(digest);
}

std::string RandomMachineID() {
  unsigned char b[16] = {0};
  if (RAND_bytes(b, sizeof b) != 1) {
    // No randomness is a broken machine; a fixed prefix still yields a valid
    // identifier and the warn line below says it will change.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(i);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return Format(b);
}

std::string ResolveMachineID(std::string_view path, const std::function<std::string()>& serial) {
  if (auto text = safeopen::ReadFileNoFollow(paths::Clean(path), 4096)) {
    const std::string trimmed(textfmt::TrimSpace(*text));
    if (ValidClientID(trimmed)) return trimmed;
    if (!trimmed.empty()) {
      log::Warn("ignoring malformed client ID in {} ({}): re-deriving", path, textfmt::QuoteText(trimmed));
    }
  }
  const std::string hw(textfmt::TrimSpace(serial ? serial() : std::string()));
  std::string id;
  if (!hw.empty()) {
    id = NameBasedMachineID(hw);
  } else {
    id = RandomMachineID();
    log::Warn("no hardware serial available: machine identity is RANDOM and will change if it cannot be persisted");
  }
  const std::string dir = paths::Dir(path);
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(dir, ec);
    if (ec) {
      log::Warn("failed to create {}: {}", dir, ec.message());
    } else if (created) {
      chmod(dir.c_str(), 0755);
    }
  }
  if (auto st = safewrite::WriteFileAtomicSync(path, id, 0600); !st) {
    log::Warn("failed to persist client ID to {}: {}", path, st.error());
  }
  return id;
}

std::string GenerateMachineID() { return ResolveMachineID(ClientIDPath(), [] { return platform::MachineGUID(); }); }

}  // namespace tovra::cloud
