#include "internal/daemon/approval_channel_wiring.h"

#include "internal/approval/platform/host_platform.h"
#include "internal/approval/platform/platform.h"
#include "internal/approval/runtime/helper_delivery.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/daemon/daemon_app.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/log/log.h"

namespace tovra::daemon {

void ApprovalChannelRuntime::Start() {
  std::lock_guard lock(mu_);
  if (ch_ || stopped_ || !broker_ || !broker_->live() || broker_->broker() == nullptr) return;
  approval::channel::ChannelOptions o;
  o.broker = broker_->broker();
  o.keys = broker_->keys();
  o.prompts = broker_->prompts();
  o.guidance = broker_->settings().guidance;
  o.lock_screen_redaction = broker_->settings().lock_screen_redaction;
  o.platform = approval::platform::DefaultApprovalPlatform();
  // The tray helper and `tovra approvals` dial the approval pipes at their
  // usual place, whatever the hook's socket is: a hook socket moved by
  // TOVRA_HOOK_SOCKET leaves the channel there (holds are waited for on the
  // hook's own socket).
  ch_ = approval::channel::Channel::Start(std::move(o),
                                          approval::platform::ApprovalEndpointFor(hookpipe::kPipeName));
}

void ApprovalChannelRuntime::Stop() {
  std::shared_ptr<approval::channel::Channel> ch;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ch = std::move(ch_);
  }
  if (ch) ch->Stop(std::chrono::seconds(3));
}

std::shared_ptr<approval::channel::Channel> ApprovalChannelRuntime::channel() {
  std::lock_guard lock(mu_);
  return ch_;
}

bool ApprovalChannelRuntime::HasDeliverableHelper(std::string_view os_session) {
  auto ch = channel();
  return ch && ch->HasDeliverableHelper(os_session);
}

bool ApprovalChannelRuntime::DeliverableHelper(std::string_view console_user, std::string_view os_session) {
  auto ch = channel();
  return ch && ch->DeliverableHelper(console_user, os_session);
}

void ApprovalChannelRuntime::Deliver(const approval::View& v) {
  if (auto ch = channel()) ch->Deliver(v);
}

void ApprovalChannelRuntime::Cancel(std::string_view request_id) {
  if (auto ch = channel()) ch->Cancel(request_id);
}

std::map<std::string, std::int64_t> ApprovalChannelRuntime::Counters() {
  auto ch = channel();
  if (!ch) return {};
  auto m = ch->Counters();
  for (const auto& [k, v] : ch->NotifyCapsCounters()) m[k] = v;
  return m;
}

namespace {

// The runtime reaches people through the channel: the helpers of the
// caller's user and session.
class ChannelDelivery final : public approval::runtime::HelperDelivery {
 public:
  // Weak: the channel runtime holds the broker runtime, which holds this.
  explicit ChannelDelivery(std::weak_ptr<ApprovalChannelRuntime> rt) : rt_(std::move(rt)) {}
  bool HasDeliverableHelper(std::string_view console_user, std::string_view os_session) override {
    auto rt = rt_.lock();
    return rt && rt->DeliverableHelper(console_user, os_session);
  }
  void DeliverPrompt(const approval::View& request) override {
    if (auto rt = rt_.lock()) rt->Deliver(request);
  }
  void CancelPrompt(std::string_view request_id, std::string_view, std::string_view, std::string_view,
                    std::string_view) override {
    if (auto rt = rt_.lock()) rt->Cancel(request_id);
  }
  std::map<std::string, std::int64_t> Counters() override {
    auto rt = rt_.lock();
    return rt ? rt->Counters() : std::map<std::string, std::int64_t>{};
  }
  void Stop(std::chrono::nanoseconds) override {
    if (auto rt = rt_.lock()) rt->Stop();
  }

 private:
  std::weak_ptr<ApprovalChannelRuntime> rt_;
};

// Lock state from the platform's session table.
class HostSessionLocks final : public approval::runtime::SessionLocks {
 public:
  explicit HostSessionLocks(std::shared_ptr<approval::platform::HostApprovalPlatform> host) : host_(std::move(host)) {}
  bool ActiveUnlocked(std::string_view os_session) override { return host_->ActiveUnlocked(os_session); }

 private:
  std::shared_ptr<approval::platform::HostApprovalPlatform> host_;
};

}  // namespace

void WireApprovalChannel(DaemonApp& app) {
  DaemonParts& parts = app.parts();
  approval::platform::HostApprovalPlatform::Options po;
  po.info = [](const std::string& s) { log::Info("{}", s); };
  po.warn = [](const std::string& s) { log::Warn("{}", s); };
  auto host = approval::platform::RegisterHostApprovalPlatform(std::move(po));
  parts.session_events_live = [host] { host->SessionEventsLive(); };
  parts.session_change = [host](uint32_t event_type, uint32_t session) { host->SessionChange(event_type, session); };

  auto rt = std::make_shared<ApprovalChannelRuntime>(parts.approval_broker);
  parts.approval_channel = rt;
  if (parts.approval_broker) {
    parts.approval_broker->SetDelivery(std::make_shared<ChannelDelivery>(rt));
    parts.approval_broker->SetSessionLocks(std::make_shared<HostSessionLocks>(host));
  }
  auto start = parts.hook_lane.start_approval;
  auto stop = parts.hook_lane.stop_approval;
  parts.hook_lane.start_approval = [start, rt](const task::Context& run) {
    if (start) start(run);
    rt->Start();
  };
  parts.hook_lane.stop_approval = [stop, rt] {
    rt->Stop();
    if (stop) stop();
  };
}

}  // namespace tovra::daemon
