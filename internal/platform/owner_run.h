// Running a step as the owner of a user's folder. When root writes into a
// home another user owns, every file it creates there would be root's, and a
// link the user planted could turn the write into a root write anywhere. So
// the step runs in a forked child that first became the folder's owner (uid,
// gid, no other groups); what it creates belongs to the user, and it can do
// nothing the user could not. Windows impersonates the user instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::platform {

// Runs step as the owner of the nearest existing folder above path when this
// process is root and that owner is not, else in this process. In the child
// case the step's text or error comes back through a pipe (the error as its
// text); the step must not rely on state it changes in the caller.
Result<std::string> RunAsOwnerOf(std::string_view path, const std::function<Result<std::string>()>& step);

}  // namespace tovra::platform
