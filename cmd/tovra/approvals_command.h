// `tovra approvals`: the administrator's command for tray-helper enrollment.
// offers, enroll and launch-helpers talk to the running daemon over the
// administrator pipe (only the one the service's own process serves); list
// and reset-key belong to a file-based administrator channel that this
// platform does not serve: they check their arguments and refuse.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/approval/pipe/messages.h"
#include "internal/errors/error.h"

namespace tovra::cmd {

// Arguments from the subcommand on. Exit codes: 0, 1 failure, 2 usage.
int RunApprovalsPipe(const std::vector<std::string>& args, Streams& io);
int RunApprovalsAdmin(const std::vector<std::string>& args, Streams& io,
                      std::chrono::nanoseconds default_timeout = std::chrono::seconds(10));

bool ApprovalsPipeVerb(std::string_view word);
bool ApprovalsAdminVerb(std::string_view word);

void PrintApprovalOffers(std::ostream& out, const std::vector<approval::pipe::Offer>& offers);
// "empty user" or "invalid user name", else none.
Status ValidApprovalUser(std::string_view user);

}  // namespace tovra::cmd
