// Test support: running a built program as an unprivileged user, and handing
// a tree the test made to that user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::testutil {

// The uid and gid tests drop to ("nobody").
inline constexpr uid_t kNobody = 65534;

struct RunOutcome {
  int code = -1;
  std::string out, err;
};

// Runs argv (argv[0] a path) with exactly env in dir, as uid (its own group
// only; 0 keeps the test's identity), its standard input read from in_path
// (/dev/null when empty) and its output and error kept in dir: the exit status
// as WaitExit answers it within 60 s, or 124-127 when the child could not be
// set up.
RunOutcome RunAs(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& dir, const std::string& in_path = "");

// lchown of top and everything below it (links themselves, not their targets).
void OwnTree(const std::filesystem::path& top, uid_t uid);

}  // namespace tovra::testutil
