#include "cmd/tovra/approvals_startup.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <utility>

#include "cmd/tovra/approvals_command.h"
#include "internal/crypto/grant.h"

namespace tovra::cmd {

std::optional<int> RunApprovalsAtStartup(const std::vector<std::string>& args, Streams& io) {
  if (args.size() < 2 || args[0] != "approvals") return std::nullopt;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (ApprovalsAdminVerb(args[1])) return RunApprovalsAdmin(rest, io);
  if (ApprovalsPipeVerb(args[1])) return RunApprovalsPipe(rest, io);
  return std::nullopt;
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
