// The form of the registry's API keys: the product prefix and 64 lowercase
// hex digits of 32 random bytes; only the SHA-256 digest is stored.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::auth {

// 64 lowercase hex digits of the SHA-256 of the key's text.
std::string HashKey(std::string_view key);

// A random (version 4) UUID in its 36-character lowercase form.
Result<std::string> NewUUID();

struct NewKey {
  std::string key;   // handed out once
  std::string id;    // the prefix and the first 16 characters of a new UUID
  std::string hash;  // HashKey(key)
};
// A fresh key; a failing random source gives "read 32 random bytes for <what>: ...".
Result<NewKey> MakeKey(std::string_view what);

}  // namespace tovra::auth
