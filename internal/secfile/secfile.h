// Protected access lists for files that hold keys, tokens, machine identity or
// evidence: full access for the local system account and the administrators,
// nobody else, nothing inherited from the parent. On this build they become
// owner-only modes (files 0600, folders 0700; see internal/platform/access_list.h).
#pragma once

#include <string_view>

#include "internal/errors/error.h"

namespace tovra::secfile {

inline constexpr std::string_view kFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::string_view kDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Gives the file at path the protected list kFileSddl.
Status Secure(std::string_view path);
// Gives the folder at path the protected list kDirSddl; its inheritable
// entries reach the files and folders already inside.
Status SecureDir(std::string_view path);

// Parses sddl and sets its access list on path as a protected list. Errors:
// "secfile: parse SDDL: ...", "secfile: extract DACL: ..." (no access list in
// the text), "secfile: set DACL on <path>: ...". A failed parse changes nothing.
Status ApplyDACL(std::string_view path, std::string_view sddl);

}  // namespace tovra::secfile
