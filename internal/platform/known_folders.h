// The machine's known folders (ProgramData, Program Files, user profiles) as
// this build places them. The environment is read on every call; callers that
// must keep one answer for their life cache it themselves.
#pragma once

#include <string>

namespace tovra::platform {

// env ProgramData when set and not empty, else "/var/lib".
std::string ProgramDataFolder();
// env ProgramFiles when set and not empty, else "/opt".
std::string ProgramFilesFolder();
// env TOVRA_USER_PROFILES when set and not empty, else "/home".
std::string UserProfilesFolder();

}  // namespace tovra::platform
