// The machine's login records (utmp): who is logged in now.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

inline constexpr const char* kLoginRecordsPath = "/var/run/utmp";
// A login-records file is a few records per terminal; a larger one is not one.
inline constexpr std::size_t kLoginRecordsCap = 4 * 1024 * 1024;

// The user names of the user-process (logged-in) entries of the login
// records at path, in file order; dead and other entries are left out, and
// so is a partial record at the end. The file is opened without following a
// final link, must be a regular file and is read up to kLoginRecordsCap
// bytes (a larger file fails). A missing file fails with IsNotExist.
Result<std::vector<std::string>> LoggedInUsers(const std::string& path = kLoginRecordsPath);

}  // namespace tovra::platform
