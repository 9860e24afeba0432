// Starting a program as another user from an open image: the stand-in of
// process creation with a user's token. The child drops to the user (its
// groups, then gid, then uid, checked afterwards) and executes the open
// descriptor itself (fexecve), so what runs is the very file that was
// checked, whatever the path names by then.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

struct SpawnSpec {
  int image_fd = -1;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value, exactly the child's environment
  std::string cwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The child's pid once it has executed the image; a failure of the child
// before that comes back as "spawn: <step>: <errno text>".
Result<pid_t> SpawnImageAs(const SpawnSpec& spec);

}  // namespace tovra::platform
