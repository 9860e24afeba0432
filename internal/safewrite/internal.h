// The steps behind safewrite.h, exposed for its tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"

namespace tovra::safewrite::detail {

using TokenFunc = std::function<std::string()>;

enum class Durability { kNone, kSync };

// Fails when path, made absolute, or any existing ancestor is a link, naming
// that element; elements that cannot be examined (missing) are passed over.
Status RefuseLinkedWritePath(std::string_view path);

// "<pid>.<16 lowercase hex digits of a fast random 64-bit value>".
std::string NewTempToken();

struct UniqueTemp {
  safeopen::File file;
  std::string name;
};
// Creates <dir>/<base>.<token()>.tmp exclusively with bits, up to 64 names.
Result<UniqueTemp> CreateUniqueTemp(std::string_view path, mode_t bits, const TokenFunc& token);

Status WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t bits, const TokenFunc& token,
                       Durability durability);

}  // namespace tovra::safewrite::detail
