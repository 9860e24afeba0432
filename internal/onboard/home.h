// The home of the interactive user, whose agents onboarding configures.
#pragma once

#include <string>

#include "internal/errors/error.h"

namespace tovra::onboard {

// The home of the user named by SUDO_USER (when set, not "root", and known),
// else the current user's ($HOME). A named user's home is
// <UserProfiles>/<name> when that folder exists, else their passwd entry's.
Result<std::string> ConsoleUserHome();

}  // namespace tovra::onboard
