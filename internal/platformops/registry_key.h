// A machine registry key of the stand-in stores: one plain JSON object file
// whose members are the key's values, each a text (REG_SZ, REG_EXPAND_SZ) or
// a 32-bit number (REG_DWORD), written in name order:
//
//   {
//     "AutoConfigURL": "file:///var/lib/Tovra/data/proxy.pac"
//   }
//
// A key exists when its file does. The file is read link-safely (a link at
// the file is refused, reads are capped) and every change replaces the whole
// file atomically and durably. One writer at a time: two processes changing
// the same key concurrently can lose one change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.h"

namespace tovra::platformops {

// A value that is not in the key (the text the registry gives for it).
inline constexpr Sentinel kErrValueNotExist{"The system cannot find the file specified."};
// A key file whose content is not a key.
inline constexpr Sentinel kErrBadKeyFile{"registry key file is malformed"};

using RegistryValue = std::variant<std::string, uint32_t>;

class RegistryKey {
 public:
  // Opens the key stored at path. A missing key fails with an error for which
  // IsNotExist holds, unless create is set: then the key starts empty and its
  // file appears with the first change.
  static Result<RegistryKey> Open(std::string path, bool create);

  const std::string& path() const { return path_; }
  const std::map<std::string, RegistryValue>& values() const { return values_; }

  // The value, or kErrValueNotExist.
  Result<RegistryValue> Get(std::string_view name) const;
  // Sets the value and writes the key; on a failed write the key is unchanged.
  Status Set(std::string_view name, RegistryValue value);
  // Deletes the value and writes the key; a missing value fails with
  // kErrValueNotExist and writes nothing.
  Status Delete(std::string_view name);

 private:
  RegistryKey(std::string path, std::map<std::string, RegistryValue> values)
      : path_(std::move(path)), values_(std::move(values)) {}
  Status Write(const std::map<std::string, RegistryValue>& values) const;

  std::string path_;
  std::map<std::string, RegistryValue> values_;
};

// Removes the key's file; a missing key fails with an error for which
// IsNotExist holds.
Status DeleteRegistryKey(std::string_view path);

// The file text of a set of values (the form described above).
std::string EncodeRegistryKey(const std::map<std::string, RegistryValue>& values);

}  // namespace tovra::platformops
