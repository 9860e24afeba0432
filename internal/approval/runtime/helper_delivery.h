// How the approval runtime reaches a person: the tray helpers of an
// interactive session show prompts and send decisions back to the broker.
// The runtime only asks whether a session has a helper that can show a
// prompt, hands it the requests to show, and withdraws them once they are
// resolved; the helper channel behind this interface owns the pipe, the
// frames and the decisions. Until a channel is installed nobody can be
// asked, and every hold is refused with "no_deliverable_helper".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/approval/broker.h"

namespace tovra::approval::runtime {

class HelperDelivery {
 public:
  virtual ~HelperDelivery() = default;
  // Whether a connected tray helper of this console user and OS session
  // reports its notifications deliverable. Called on the verdict path: must
  // not block.
  virtual bool HasDeliverableHelper(std::string_view console_user, std::string_view os_session) = 0;
  // Shows the request to the helpers of request.req.console_user and
  // request.req.os_session: a hold once its hook waits, a retry request at
  // once. Never blocks (a full outbound queue drops and counts).
  virtual void DeliverPrompt(const View& request) = 0;
  // Withdraws the prompt of a request that reached status (with reason).
  virtual void CancelPrompt(std::string_view request_id, std::string_view status, std::string_view reason,
                            std::string_view console_user, std::string_view os_session) = 0;
  // Counters merged into the approval counters ("approvals_helpers_connected"
  // and the channel's own); none by default.
  virtual std::map<std::string, std::int64_t> Counters() { return {}; }
  // Called once by the runtime's stop of a started broker, before the
  // policy watch ends and the broker cancels what is pending: the channel
  // ends its tasks within `within`.
  virtual void Stop(std::chrono::nanoseconds /*within*/) {}
};

// Whether an OS session is the active, unlocked one (the platform's session
// table).
class SessionLocks {
 public:
  virtual ~SessionLocks() = default;
  virtual bool ActiveUnlocked(std::string_view os_session) = 0;
};

// Nobody to ask: no helper is ever deliverable, nothing is shown.
class NoHelperDelivery final : public HelperDelivery {
 public:
  bool HasDeliverableHelper(std::string_view, std::string_view) override { return false; }
  void DeliverPrompt(const View&) override {}
  void CancelPrompt(std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view) override {}
};

// No session table: no session counts as active and unlocked.
class NoSessionLocks final : public SessionLocks {
 public:
  bool ActiveUnlocked(std::string_view) override { return false; }
};

}  // namespace tovra::approval::runtime
