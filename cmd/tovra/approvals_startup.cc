#include "cmd/tovra/approvals_startup.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <utility>

#include "internal/crypto/grant.h"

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

namespace {

std::function<void(Streams&)>& GrantStep() {
  static std::function<void(Streams&)> step = [](Streams& io) {
    crypto::LoadAndApplyGrant(std::chrono::system_clock::now(), [&io](std::string_view text) { io.err << text; });
  };
  return step;
}

}  // namespace

void ApplyNameConstraintGrant(Streams& io) { GrantStep()(io); }

void SetGrantStepForTesting(std::function<void(Streams&)> step) { GrantStep() = std::move(step); }

}  // namespace tovra::cmd
