// The approval runtime of the daemon: at start the store approvals.db with
// the device key as its record signer, the presence key store, the breaker,
// the broker with its callbacks, the start-up sweep of orphaned holds, the
// broker's tasks and the policy watch; while it runs the hook waiters, the
// prompt delivery to the tray helpers and the approval counters; at stop the
// bounded shutdown in a fixed order and the store's close.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/approval/breaker/breaker.h"
#include "internal/approval/broker.h"
#include "internal/approval/presence/key_store.h"
#include "internal/approval/presence_verifier.h"
#include "internal/approval/prompt/runtime.h"
#include "internal/approval/runtime/helper_delivery.h"
#include "internal/approval/runtime/pre_table.h"
#include "internal/approval/runtime/settings.h"
#include "internal/approval/runtime/wait_request.h"
#include "internal/approval/store.h"
#include "internal/audit/builders.h"
#include "internal/audit/db.h"
#include "internal/crypto/device_key.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/hooklistener/wait_group.h"
#include "internal/packlife/active_pack.h"

namespace tovra::daemon {

class DaemonApp;

class ApprovalBrokerRuntime {
 public:
  using DeviceKeySource = std::function<std::shared_ptr<const crypto::KeyPair>()>;
  ApprovalBrokerRuntime(std::string data_dir, DeviceKeySource device_key, clock::Clock& clk = clock::System())
      : data_dir_(std::move(data_dir)), device_key_(std::move(device_key)), clk_(&clk) {}
  ~ApprovalBrokerRuntime();

  // Set before Start; each may be left unset.
  // The daemon's shared argument masker for prompt text (read at start).
  using MaskerSource = std::function<std::shared_ptr<const argvmask::Masker>()>;
  void SetMaskerSource(MaskerSource src) { masker_ = std::move(src); }
  // The local audit log the approval rows go to (read per row).
  using AuditSource = std::function<std::shared_ptr<audit::DB>()>;
  void SetAuditSource(AuditSource src) { audit_ = std::move(src); }
  // The hub's approval store, shared with the local API; unset or null at
  // Start: the runtime opens (and at Stop closes) a handle of its own.
  using StoreSource = std::function<std::shared_ptr<approval::DB>()>;
  void SetStoreSource(StoreSource src) { store_source_ = std::move(src); }
  // The tray-helper channel and the session table; unset: nobody can be
  // asked (every hold is refused with "no_deliverable_helper").
  void SetDelivery(std::shared_ptr<approval::runtime::HelperDelivery> d);
  void SetSessionLocks(std::shared_ptr<approval::runtime::SessionLocks> s);
  // The broker's policy re-check before every allow; unset: every allow is
  // refused while the request stays pending.
  void SetRecheck(approval::PolicyRecheck recheck) { recheck_ = std::move(recheck); }
  // The policy identity in force ("pack:<digest>" or "legacy:<hash>") and
  // the pack generation that the policy watch follows.
  void SetPolicyIdentity(std::function<std::string()> f) { policy_identity_ = std::move(f); }
  void SetPackGeneration(std::shared_ptr<packlife::PackGeneration> g) { pack_gen_ = std::move(g); }
  // The policy watch's tick (1 s when 0 or less); no watch at all when off.
  void SetPolicyPoll(std::chrono::nanoseconds poll) { policy_poll_ = poll; }
  void SetPolicyWatch(bool on) { policy_watch_on_ = on; }
  // The clock that classifies hook disconnects against waiter deadlines.
  void SetClassifyNow(std::function<std::chrono::system_clock::time_point()> f) { classify_now_ = std::move(f); }
  // The broker's attach grace (0: its default).
  void SetAttachGrace(std::chrono::nanoseconds g) { attach_grace_ = g; }

  // Start steps: every failure is logged and leaves the broker off. The
  // prompt side (its group salt loaded once) is built first, broker or not.
  void Start(const task::Context& run);
  // Stop steps, each wait bounded by 3 s: the policy watch, the broker's
  // shutdown (pending requests cancelled with daemon_stopping, which ends
  // the waiters), the waiters, the store's close and the stopped line. Once.
  void Stop();

  // Null while the broker is off.
  approval::Broker* broker() const { return broker_.get(); }
  approval::DB* store() const { return store_.get(); }
  std::shared_ptr<approval::DB> store_ptr() const { return store_; }
  approval::presence::KeyStore* keys() const { return keys_.get(); }
  bool signed_rows() const { return signed_; }
  // Null before Start.
  approval::prompt::PromptRuntime* prompts() const { return prompts_.get(); }

  // The settings in force: resolved once, before Start.
  void SetSettings(approval::runtime::Settings s) { settings_ = std::move(s); }
  const approval::runtime::Settings& settings() const { return settings_; }
  // The broker took its start and has not been stopped: the approval step
  // of the running runtime serves frames.
  bool live() const { return live_.load(std::memory_order_acquire); }
  approval::runtime::PreTable& pre() { return pre_; }
  // Null while the broker is off.
  approval::ApprovalBreaker* breaker() const { return breaker_.get(); }
  const std::string& machine() const { return machine_; }
  approval::runtime::HelperDelivery& delivery() const { return *delivery_; }
  approval::runtime::SessionLocks& sessions() const { return *sessions_; }

  // Remembers the policy identity and the pack generation; a change of
  // either after the first call invalidates every unconsumed grant.
  void NotePolicy(std::string_view identity);
  // NotePolicy with the identity in force (a no-op without its source).
  void NoteCurrentPolicy();

  // The broker's callbacks.
  void OnEvent(const approval::Event& ev);
  void OnPersistLoss(std::string_view kind, std::string_view op, const std::optional<Error>& err);
  void OnKeyEvent(const approval::presence::KeyEvent& ev);

  // A waiter attached to a hold of request_id: its prompt is shown now.
  void AnnounceAttached(std::string_view request_id);
  // After a verdict frame was written: a hold whose verdict did not reach
  // the hook is cancelled while nobody waits for it.
  void HoldUndelivered(const std::optional<hookwire::Hold>& hold, const std::optional<Error>& write_err);

  // The approval counters of the health record; none while off.
  std::optional<std::map<std::string, std::int64_t>> Counters();
  // Removes a user's pinned presence key (cancelling their requests).
  Result<bool> ResetKey(std::string_view user);
  // The local API's deny: (found, the deny's error).
  std::pair<bool, Status> DenyFromHTTP(std::string_view request_id);

  // The hook waiters' share.
  approval::runtime::WaiterSlots& waiter_slots() { return slots_; }
  hooklistener::WaitGroup& waiters() { return *waiters_; }
  std::chrono::system_clock::time_point ClassifyNow() const {
    return classify_now_ ? classify_now_() : std::chrono::system_clock::now();
  }
  void CountWaiterBusy();
  std::int64_t BreakerTrips();
  std::int64_t AuditUnwritten() const { return audit_unwritten_.load(); }

 private:
  std::shared_ptr<const approval::RecordSigner> RecordSigner();
  void WatchPolicy(std::stop_token stop);
  void AuditRequestEvent(const approval::Event& ev);
  void AuditKeyEvent(std::string_view actor, int cancelled, const approval::presence::KeyEvent& ev);
  void WriteAudit(const audit::ApprovalEvent& ev);

  std::string data_dir_;
  DeviceKeySource device_key_;
  clock::Clock* clk_;
  MaskerSource masker_;
  AuditSource audit_;
  StoreSource store_source_;
  bool shared_store_ = false;
  std::shared_ptr<approval::runtime::HelperDelivery> delivery_ =
      std::make_shared<approval::runtime::NoHelperDelivery>();
  std::shared_ptr<approval::runtime::SessionLocks> sessions_ = std::make_shared<approval::runtime::NoSessionLocks>();
  approval::PolicyRecheck recheck_;
  std::function<std::string()> policy_identity_;
  std::shared_ptr<packlife::PackGeneration> pack_gen_;
  std::chrono::nanoseconds policy_poll_{0};
  bool policy_watch_on_ = true;
  std::function<std::chrono::system_clock::time_point()> classify_now_;
  std::chrono::nanoseconds attach_grace_{0};

  std::shared_ptr<approval::prompt::PromptRuntime> prompts_;
  std::shared_ptr<approval::DB> store_;
  std::shared_ptr<approval::presence::KeyStore> keys_;
  std::unique_ptr<approval::Broker> broker_;
  bool signed_ = false;
  bool started_ = false;
  bool stopped_ = false;
  approval::runtime::Settings settings_;
  std::atomic<bool> live_{false};
  approval::runtime::PreTable pre_;
  std::unique_ptr<approval::ApprovalBreaker> breaker_;
  std::string machine_;

  std::mutex policy_mu_;
  std::string policy_id_;
  std::uint64_t policy_gen_ = 0;
  bool policy_seen_ = false;

  approval::runtime::WaiterSlots slots_;
  // Shared with the stop's bounded wait, which may outlive the runtime.
  std::shared_ptr<hooklistener::WaitGroup> waiters_ = std::make_shared<hooklistener::WaitGroup>();
  std::mutex ctr_mu_;
  std::int64_t waiter_busy_ = 0;
  std::int64_t breaker_trips_ = 0;
  std::atomic<std::int64_t> audit_unwritten_{0};
  std::jthread watch_;
};

// Fills the hook lane's start_approval and stop_approval with the runtime,
// keeps it in parts().approval_broker and serves the hook's approval waits.
void WireApprovalBroker(DaemonApp& app);

}  // namespace tovra::daemon
