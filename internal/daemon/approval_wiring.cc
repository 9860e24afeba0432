#include "internal/daemon/approval_wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/approval/prompt/group_salt.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/daemon/daemon_app.h"
#include "internal/hooklog/hooklog.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"

namespace tovra::daemon {
namespace {

namespace presence = approval::presence;

constexpr std::string_view kNoSignerWarning =
    "approval: no machine key for record_sig \u2014 held rows cannot be written or signed, so the broker issues "
    "NOTHING: no hold, no retry request, no grant; every enforcing require_approval is DENIED with that cause"
    ". The store also refuses held rows and the broker refuses every Allow without the key";

}  // namespace

std::shared_ptr<const approval::RecordSigner> ApprovalBrokerRuntime::RecordSigner() {
  std::shared_ptr<const crypto::KeyPair> key = device_key_ ? device_key_() : nullptr;
  if (!key) {
    log::Warn("approval: no device key to sign with ({}): {}", data_dir_, "no device key");
    return nullptr;
  }
  auto block = crypto::DecodePem(key->private_key.view());
  if (!block) {
    log::Warn("approval: device key is not PEM; approvals cannot be signed");
    return nullptr;
  }
  auto parsed = crypto::ParsePkcs8(block->bytes);
  if (!parsed) {
    log::Warn("approval: device key not parsed as PKCS#8; approvals cannot be signed: {}", parsed.error());
    return nullptr;
  }
  if (!parsed->is_ed25519) {
    log::Warn("approval: device key is {}, not ed25519; approvals cannot be signed", parsed->type_name);
    return nullptr;
  }
  std::string pub;
  if (auto pb = crypto::DecodePem(key->public_key)) {
    if (auto spki = crypto::ParseSpki(pb->bytes); spki && spki->is_ed25519) pub = spki->raw;
  }
  std::string seed(parsed->seed.view());
  return std::make_shared<approval::Ed25519RecordSigner>(seed + pub, pub);
}

void ApprovalBrokerRuntime::Start(const task::Context& run) {
  approval::prompt::PromptRuntimeOptions prompt_opts;
  prompt_opts.group_salt = approval::prompt::LoadApprovalGroupSalt(data_dir_);
  if (masker_) prompt_opts.masker = masker_();
  prompts_ = std::make_shared<approval::prompt::PromptRuntime>(std::move(prompt_opts));
  if (!settings_.enabled) {
    log::Info("approval: broker off (approval.enabled) \u2014 every enforcing require_approval is denied with cause");
    return;
  }
  auto db = approval::DB::Open(data_dir_, *clk_);
  if (!db) {
    log::Error("approval: open store in {}: {} \u2014 approval broker OFF (every enforcing require_approval is "
               "denied with cause)",
               data_dir_, db.error());
    return;
  }
  store_ = *db;
  if (auto signer = RecordSigner()) {
    store_->SetRecordSigner(std::move(signer));
    signed_ = true;
  } else {
    log::Warn("{}", kNoSignerWarning);
  }
  const std::string key_dir = paths::Join({data_dir_, "approval"});
  if (::mkdir(key_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::Warn("approval: presence key dir {}: {} \u2014 Deny-only", key_dir, Error::FromErrno(errno, "mkdir " + key_dir));
  } else {
    (void)::chmod(key_dir.c_str(), 0700);
    presence::KeyStoreOptions opts;
    opts.clock = clk_;
    auto ks = presence::KeyStore::Open(paths::Join({key_dir, presence::kKeyStoreFileName}), std::move(opts));
    if (!ks) {
      log::Warn("approval: presence key store: {} \u2014 Deny-only", ks.error());
    } else {
      keys_ = std::shared_ptr<presence::KeyStore>(std::move(*ks));
    }
  }
  approval::Config cfg;
  cfg.store = store_;
  cfg.presence = std::make_shared<approval::PresenceRegistry>(keys_);
  cfg.clock = clk_;
  broker_ = std::make_unique<approval::Broker>(std::move(cfg));
  auto swept = broker_->StartupSweep();
  if (!swept) {
    log::Error("approval: startup sweep: {} \u2014 approval broker OFF (every enforcing require_approval is denied "
               "with cause)",
               swept.error());
    broker_.reset();
    (void)store_->Close();
    store_.reset();
    return;
  }
  if (!swept->empty()) {
    log::Info("approval: startup sweep cancelled {} orphaned request(s) (daemon_restart)", swept->size());
  }
  broker_->Start(run);
  breaker_ = std::make_unique<approval::ApprovalBreaker>(approval::ApprovalBreaker::Open(data_dir_));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) machine_ = host;
  live_.store(true, std::memory_order_release);
}

void ApprovalBrokerRuntime::NotePolicy(std::string_view identity) {
  bool changed = false;
  {
    std::lock_guard lock(policy_mu_);
    changed = policy_seen_ && policy_id_ != identity;
    policy_id_ = std::string(identity);
    policy_seen_ = true;
  }
  if (changed && broker_) {
    broker_->InvalidateAll();
    hooklog::Throttled("approval: policy changed \u2014 every unconsumed grant invalidated (pack_changed)");
  }
}

void ApprovalBrokerRuntime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  live_.store(false, std::memory_order_release);
  if (broker_) {
    if (auto st = broker_->Shutdown(task::WithTimeout(task::Background(), std::chrono::seconds(3))); !st) {
      log::Warn("approval: broker shutdown: {}", st.error());
    }
  }
  if (store_) (void)store_->Close();
}

void WireApprovalBroker(DaemonApp& app) {
  DaemonParts& parts = app.parts();
  DaemonApp* a = &app;
  auto rt = std::make_shared<ApprovalBrokerRuntime>(app.settings().data_dir,
                                                    [a] { return a->parts().device_key; });
  rt->SetMaskerSource([a] { return a->parts().argv_masker; });
  rt->SetSettings(approval::runtime::ResolveSettings(&app.config().approval, approval::runtime::ProcessEnv()));
  parts.approval_broker = rt;
  parts.hook_lane.start_approval = [rt](const task::Context& run) { rt->Start(run); };
  parts.hook_lane.stop_approval = [rt] { rt->Stop(); };
}

}  // namespace tovra::daemon
