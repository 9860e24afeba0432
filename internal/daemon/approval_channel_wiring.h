// The tray-helper channel's share of the approval runtime: this build's
// approval platform registered once, the session events of the service host
// passed to its session tracker and launcher, and the channel started on the
// running broker (its endpoint derived from the hook endpoint) and stopped
// before the broker stops.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/approval/broker.h"
#include "internal/approval/channel/channel.h"
#include "internal/approval/platform/host_platform.h"
#include "internal/daemon/daemon_parts.h"

namespace tovra::daemon {

class DaemonApp;

class ApprovalChannelRuntime {
 public:
  explicit ApprovalChannelRuntime(std::shared_ptr<ApprovalBrokerRuntime> broker) : broker_(std::move(broker)) {}

  // Opens the channel when the broker is live; a platform that gives no
  // listener leaves it off (logged), and holds then find no helper.
  void Start();
  // Waits for the channel's tasks at most 3 s. Once.
  void Stop();

  // What the runtime asks of the channel; false or nothing while it is off.
  bool HasDeliverableHelper(std::string_view os_session);
  bool DeliverableHelper(std::string_view console_user, std::string_view os_session);
  void Deliver(const approval::View& v);
  void Cancel(std::string_view request_id);
  // The channel's counters for the health record (empty while off).
  std::map<std::string, std::int64_t> Counters();

  std::shared_ptr<approval::channel::Channel> channel();

 private:
  std::shared_ptr<ApprovalBrokerRuntime> broker_;
  std::mutex mu_;
  std::shared_ptr<approval::channel::Channel> ch_;
  bool stopped_ = false;
};

// Registers this build's approval platform, feeds the session slots and
// chains the channel's start and stop around the broker's. Call after
// WireApprovalBroker.
void WireApprovalChannel(DaemonApp& app);

}  // namespace tovra::daemon
