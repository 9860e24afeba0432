// The user-home table: account names and their home folders, so that paths
// written "~user/..." can be classified by location. Built once per daemon
// start from the machine's user-profiles folder and installed process-wide.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::daemon {

using UserHomes = std::map<std::string, std::string>;

// Whether name may stand for an account and be joined to a folder: 1 to 64
// bytes, not "." or "..", not beginning with "." or "-", and free of "/",
// "\", ":", NUL and other control bytes. Names from the profiles folder, a
// passwd-format file or the environment (SUDO_USER) pass this before they
// become part of a path.
bool ValidUserName(std::string_view name);

// False for "/", "/none", "/dev/null", "/var/empty", "/nonexistent" and
// "/usr/bin/false"; otherwise true when the path begins with "/" and, with
// trailing "/" removed, holds more than one "/" ("/home/u" yes, "/root" no).
bool PlausibleHome(std::string_view path);

// root/<name> for each name that is, once trimmed of blanks, a valid user name
// not beginning with "." and not one of the profile folders that are never
// homes ("Public", "Default User", ...; compared lower-cased). A later
// duplicate replaces an earlier one. Empty for an empty root.
UserHomes ProfileHomes(std::string_view root, const std::vector<std::string>& names);

// ProfileHomes of the user-profiles root and its sub-folders (links are not
// folders), sorted by name; empty when the root cannot be listed.
UserHomes EnumerateUserHomes();

// Accounts and homes of a passwd-format file (account in field 1, home in
// field 6 with trailing "/" removed); lines with fewer than six fields,
// invalid account names and implausible homes are skipped, and a line longer
// than 64 KiB ends the reading. Empty when the file cannot be read.
UserHomes ReadPasswdHomes(std::string_view path);

// Builds the table (EnumerateUserHomes plus the current account when its name
// and home are known and valid), hands it to install and logs its size, or a
// warning when it is empty.
void InstallUserHomes(const std::function<void(UserHomes)>& install);

}  // namespace tovra::daemon
