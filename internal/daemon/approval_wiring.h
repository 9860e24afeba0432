// The approval broker's share of the approval runtime's start and stop: the
// store approvals.db with the device key as its record signer, the presence
// key store, the broker, the start-up sweep of orphaned holds, the broker's
// tasks, and at stop the bounded shutdown and the store's close. The rest of
// the runtime (tray-helper channel, breaker, policy watch, remote surface)
// builds on the broker kept here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/approval/breaker/breaker.h"
#include "internal/approval/broker.h"
#include "internal/approval/presence/key_store.h"
#include "internal/approval/presence_verifier.h"
#include "internal/approval/prompt/runtime.h"
#include "internal/approval/runtime/pre_table.h"
#include "internal/approval/runtime/settings.h"
#include "internal/approval/store.h"
#include "internal/crypto/device_key.h"
#include "internal/daemon/daemon_parts.h"

namespace tovra::daemon {

class DaemonApp;

class ApprovalBrokerRuntime {
 public:
  using DeviceKeySource = std::function<std::shared_ptr<const crypto::KeyPair>()>;
  ApprovalBrokerRuntime(std::string data_dir, DeviceKeySource device_key, clock::Clock& clk = clock::System())
      : data_dir_(std::move(data_dir)), device_key_(std::move(device_key)), clk_(&clk) {}

  // The daemon's shared argument masker for prompt text (read at start).
  using MaskerSource = std::function<std::shared_ptr<const argvmask::Masker>()>;
  void SetMaskerSource(MaskerSource src) { masker_ = std::move(src); }

  // Start steps: every failure is logged and leaves the broker off. The
  // prompt side (its group salt loaded once) is built first, broker or not.
  void Start(const task::Context& run);
  // Stop steps: Shutdown within 3 s, then the store's close. Once.
  void Stop();

  // Null while the broker is off.
  approval::Broker* broker() const { return broker_.get(); }
  approval::DB* store() const { return store_.get(); }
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
  // Remembers the policy identity; a change after the first invalidates
  // every unconsumed grant.
  void NotePolicy(std::string_view identity);

 private:
  std::shared_ptr<const approval::RecordSigner> RecordSigner();

  std::string data_dir_;
  DeviceKeySource device_key_;
  clock::Clock* clk_;
  MaskerSource masker_;
  std::shared_ptr<approval::prompt::PromptRuntime> prompts_;
  std::shared_ptr<approval::DB> store_;
  std::shared_ptr<approval::presence::KeyStore> keys_;
  std::unique_ptr<approval::Broker> broker_;
  bool signed_ = false;
  bool stopped_ = false;
  approval::runtime::Settings settings_;
  std::atomic<bool> live_{false};
  approval::runtime::PreTable pre_;
  std::unique_ptr<approval::ApprovalBreaker> breaker_;
  std::string machine_;
  std::mutex policy_mu_;
  std::string policy_id_;
  bool policy_seen_ = false;
};

// Fills the hook lane's start_approval and stop_approval with the broker's
// runtime and keeps it in parts().approval_broker.
void WireApprovalBroker(DaemonApp& app);

}  // namespace tovra::daemon
