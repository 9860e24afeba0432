#include "internal/daemon/approval_waiter.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/approval/runtime/wait_request.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklog/hooklog.h"
#include "pkg/hookwire/frame.h"

namespace tovra::daemon {
namespace {

using approval::runtime::CancelledResult;
using hooklistener::FrameKind;
using hooklistener::Outcome;

constexpr std::chrono::seconds kResultWriteDeadline{2};
// How often the waiter task looks at its watcher between results.
constexpr std::chrono::milliseconds kWatchSlice{20};

void WriteResult(hookpipe::Conn& conn, const hookwire::ApprovalResult& r) {
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + kResultWriteDeadline);
  // A hook that stopped reading is gone; the broker's state does not
  // depend on this write.
  (void)hookwire::WriteApprovalResult(conn, r);
}

Outcome Answer(hookpipe::Conn& conn, const hookwire::ApprovalWait& w, std::string_view reason) {
  WriteResult(conn, CancelledResult(w.hold_id, w.digest, reason));
  return {FrameKind::kRouted, 0, false};
}

// Sees the hook go away: its connection's read fails (closed, exited or
// killed). What the hook sends meanwhile is ignored.
class Watcher {
 public:
  Watcher(std::shared_ptr<hookpipe::Conn> conn, std::shared_ptr<ApprovalBrokerRuntime> rt)
      : thread_([this, conn = std::move(conn), rt = std::move(rt)] {
          char b = 0;
          while (true) {
            Result<std::size_t> n = conn->Read(std::span<char>(&b, 1));
            if (!n || *n == 0) break;
          }
          std::lock_guard lock(mu_);
          gone_at_ = rt->ClassifyNow();
          gone_.store(true, std::memory_order_release);
        }) {}
  ~Watcher() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<std::chrono::system_clock::time_point> GoneAt() {
    if (!gone_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    return gone_at_;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> gone_{false};
  std::chrono::system_clock::time_point gone_at_;
  std::thread thread_;
};

void RunWaiter(std::shared_ptr<ApprovalBrokerRuntime> rt, std::shared_ptr<hookpipe::Conn> conn,
               std::shared_ptr<approval::Waiter> w) {
  conn->SetReadDeadline({});
  {
    Watcher watcher(conn, rt);
    while (true) {
      if (std::optional<hookwire::ApprovalResult> res = w->Wait(kWatchSlice)) {
        // The broker has finished the hold: no detach.
        WriteResult(*conn, *res);
        break;
      }
      if (std::optional<std::chrono::system_clock::time_point> at = watcher.GoneAt()) {
        // A result that raced the disconnect still wins.
        if (std::optional<hookwire::ApprovalResult> res = w->TryReceive()) break;
        w->Detach(w->Classify(*at));
        break;
      }
    }
    (void)conn->Close();
  }
  rt->waiter_slots().Give();
  rt->waiters().Done();
}

class WaitServer final : public hooklistener::ApprovalWaitServer {
 public:
  explicit WaitServer(std::shared_ptr<ApprovalBrokerRuntime> rt) : rt_(std::move(rt)) {}

  Outcome ServeApprovalWait(const std::shared_ptr<hookpipe::Conn>& conn, std::string_view body,
                            const hookadmit::HookPeer&) override {
    approval::Broker* broker = rt_->live() ? rt_->broker() : nullptr;
    if (broker == nullptr) {
      hooklog::Throttled(
          "hook: approval_wait frame with the approval broker off - no Hold was issued, so the hook keeps its deny");
      return {FrameKind::kRejected, hooklistener::kRejectApprovalWaitUnserved, false};
    }
    std::optional<hookwire::ApprovalWait> w = approval::runtime::ParseWaitRequest(body);
    if (!w) {
      hooklog::Throttled(
          "hook: rejecting malformed approval_wait frame (type, version, hold_id or digest out of contract)");
      return {FrameKind::kRejected, hooklistener::kRejectApprovalWaitMalformed, false};
    }
    // This build has no container run, so no run is ever quarantined.
    if (!approval::runtime::WaitBudgetValid(w->budget_ms)) return Answer(*conn, *w, "bad_budget");
    if (!rt_->waiter_slots().TryTake()) {
      rt_->CountWaiterBusy();
      return Answer(*conn, *w, "daemon_busy");
    }
    Result<std::shared_ptr<approval::Waiter>> waiter =
        broker->Attach(w->hold_id, w->digest, w->budget_ms, HookPeerCredOf(*conn));
    if (!waiter) {
      rt_->waiter_slots().Give();
      return Answer(*conn, *w, approval::runtime::WaitRefusalReason(waiter.error()));
    }
    rt_->AnnounceAttached((*waiter)->RequestID());
    rt_->waiters().Add();
    std::thread(RunWaiter, rt_, conn, *waiter).detach();
    return {FrameKind::kRouted, 0, true};
  }

 private:
  std::shared_ptr<ApprovalBrokerRuntime> rt_;
};

}  // namespace

approval::PeerCred HookPeerCredOf(const hookpipe::Conn& conn) {
  const hookpipe::PeerIdentity& pi = conn.identity();
  if (!pi.resolved || pi.pid == 0) return {};
  return approval::PeerCred{pi.uid, pi.pid, pi.creation, pi.user_sid};
}

std::shared_ptr<hooklistener::ApprovalWaitServer> NewApprovalWaitServer(std::shared_ptr<ApprovalBrokerRuntime> rt) {
  return std::make_shared<WaitServer>(std::move(rt));
}

}  // namespace tovra::daemon
