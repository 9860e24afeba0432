#include "cmd/tovra/approvals_startup.h"

#include <ostream>

namespace tovra::cmd {

std::optional<int> RunApprovalsAtStartup(const std::vector<std::string>& args, Streams& io) {
  if (args.size() < 2 || args[0] != "approvals") return std::nullopt;
  const std::string& second = args[1];
  bool admin = second == "list" || second == "reset-key";
  bool windows = second == "enroll" || second == "offers" || second == "launch-helpers";
  if (!admin && !windows) return std::nullopt;
  // The approval runtime's administration and Windows helpers are not part of
  // this build yet.
  io.err << "tovra: the approvals " << second << " command is not available in this build yet\n";
  return 1;
}

void ApplyNameConstraintGrant(Streams&) {
  // The grant file is read by the key store; until it is built there is no
  // grant to apply, which is the silent "no grant file" case.
}

}  // namespace tovra::cmd
