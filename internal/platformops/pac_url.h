// The file URL under which the machine proxy configuration names a PAC file.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::platformops {

// "file://" followed by the absolute, cleaned path with every byte other than
// an unreserved character (A-Z a-z 0-9 - . _ ~) or "/" percent-encoded in
// upper-case hex, so a blank, "#", "?" or "%" in a folder name cannot change
// what the URL names: /var/lib/Tovra/data/proxy.pac gives
// file:///var/lib/Tovra/data/proxy.pac. A relative path is made absolute
// against the working directory (which can fail); the empty path fails.
Result<std::string> PACFileURL(std::string_view path);

}  // namespace tovra::platformops
