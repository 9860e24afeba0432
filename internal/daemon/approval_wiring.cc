#include "internal/daemon/approval_wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>

#include "internal/approval/prompt/group_salt.h"
#include "internal/audit/builders.h"
#include "internal/daemon/approval_waiter.h"
#include "internal/daemon/package_tables.h"
#include "internal/daemon/subagent_route.h"
#include "internal/hookapproval/queue.h"
#include "internal/drops/default.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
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

constexpr std::chrono::seconds kStopWait{3};
constexpr std::chrono::milliseconds kWatchSlice{100};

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

ApprovalBrokerRuntime::~ApprovalBrokerRuntime() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
}

void ApprovalBrokerRuntime::SetDelivery(std::shared_ptr<approval::runtime::HelperDelivery> d) {
  delivery_ = d ? std::move(d) : std::make_shared<approval::runtime::NoHelperDelivery>();
}

void ApprovalBrokerRuntime::SetSessionLocks(std::shared_ptr<approval::runtime::SessionLocks> s) {
  sessions_ = s ? std::move(s) : std::make_shared<approval::runtime::NoSessionLocks>();
}

void ApprovalBrokerRuntime::Start(const task::Context& run) {
  if (started_) return;
  started_ = true;
  approval::prompt::PromptRuntimeOptions prompt_opts;
  prompt_opts.group_salt = approval::prompt::LoadApprovalGroupSalt(data_dir_);
  if (masker_) prompt_opts.masker = masker_();
  prompts_ = std::make_shared<approval::prompt::PromptRuntime>(std::move(prompt_opts));
  if (!settings_.enabled) return;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) machine_ = host;
  std::shared_ptr<approval::DB> shared = store_source_ ? store_source_() : nullptr;
  shared_store_ = shared != nullptr;
  auto db = shared ? Result<std::shared_ptr<approval::DB>>(shared) : approval::DB::Open(data_dir_, *clk_);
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
    opts.on_event = [this](const presence::KeyEvent& ev) { OnKeyEvent(ev); };
    auto ks = presence::KeyStore::Open(paths::Join({key_dir, presence::kKeyStoreFileName}), std::move(opts));
    if (!ks) {
      log::Warn("approval: presence key store: {} \u2014 Deny-only", ks.error());
    } else {
      keys_ = std::shared_ptr<presence::KeyStore>(std::move(*ks));
    }
  }
  breaker_ = std::make_unique<approval::ApprovalBreaker>(approval::ApprovalBreaker::Open(data_dir_));
  approval::Config cfg;
  cfg.store = store_;
  cfg.presence = std::make_shared<approval::PresenceRegistry>(keys_);
  cfg.recheck = recheck_;
  cfg.on_event = [this](const approval::Event& ev) { OnEvent(ev); };
  cfg.on_persist_loss = [this](std::string_view kind, std::string_view op, const std::optional<Error>& err) {
    OnPersistLoss(kind, op, err);
  };
  if (attach_grace_ > std::chrono::nanoseconds::zero()) cfg.attach_grace = attach_grace_;
  cfg.clock = clk_;
  broker_ = std::make_unique<approval::Broker>(std::move(cfg));
  auto swept = broker_->StartupSweep();
  if (!swept) {
    log::Error("approval: startup sweep: {} \u2014 approval broker OFF (every enforcing require_approval is denied "
               "with cause)",
               swept.error());
    broker_.reset();
    if (!shared_store_) (void)store_->Close();
    store_.reset();
    return;
  }
  if (!swept->empty()) {
    log::Info("approval: startup sweep cancelled {} orphaned request(s) (daemon_restart)", swept->size());
  }
  broker_->Start(run);
  NoteCurrentPolicy();
  if (policy_watch_on_) {
    std::stop_token run_stop = run.stop_token();
    watch_ = std::jthread([this, run_stop](std::stop_token own) {
      std::stop_source both;
      std::stop_callback a(run_stop, [&both] { both.request_stop(); });
      std::stop_callback b(own, [&both] { both.request_stop(); });
      WatchPolicy(both.get_token());
    });
  }
  live_.store(true, std::memory_order_release);
  log::Info("approval: broker ON (surface={} hold_seconds={} guidance={})", settings_.surface, settings_.hold_seconds,
            settings_.guidance);
}

void ApprovalBrokerRuntime::NotePolicy(std::string_view identity) {
  const std::uint64_t gen = pack_gen_ ? pack_gen_->Current() : 0;
  bool changed = false;
  {
    std::lock_guard lock(policy_mu_);
    changed = policy_seen_ && (policy_id_ != identity || policy_gen_ != gen);
    policy_id_ = std::string(identity);
    policy_gen_ = gen;
    policy_seen_ = true;
  }
  if (changed && broker_) {
    broker_->InvalidateAll();
    hooklog::Throttled("approval: policy changed \u2014 every unconsumed grant invalidated (pack_changed)");
  }
}

void ApprovalBrokerRuntime::NoteCurrentPolicy() {
  if (policy_identity_) NotePolicy(policy_identity_());
}

void ApprovalBrokerRuntime::WatchPolicy(std::stop_token stop) {
  const std::chrono::nanoseconds poll =
      policy_poll_ > std::chrono::nanoseconds::zero() ? policy_poll_ : std::chrono::nanoseconds(std::chrono::seconds(1));
  auto next_tick = std::chrono::steady_clock::now() + poll;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const auto slice = std::min<std::chrono::nanoseconds>(kWatchSlice, poll);
    bool woke = false;
    if (pack_gen_) {
      woke = pack_gen_->WaitFor(slice);
    } else {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, slice, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (woke) NoteCurrentPolicy();
    if (std::chrono::steady_clock::now() >= next_tick) {
      NoteCurrentPolicy();
      if (breaker_) breaker_->Refresh();
      next_tick = std::chrono::steady_clock::now() + poll;
    }
  }
}

void ApprovalBrokerRuntime::OnEvent(const approval::Event& ev) {
  if (ev.type == "APPROVAL_REQUESTED") {
    std::optional<approval::View> v = broker_ ? broker_->ViewOf(ev.id) : std::nullopt;
    // A hold is shown only once its hook waits for it (AnnounceAttached).
    if (v && (v->mode != approval::Mode::kHold || v->waiters > 0)) delivery_->DeliverPrompt(*v);
  } else if (ev.type == "APPROVAL_RESOLVED") {
    std::optional<approval::View> v = broker_ ? broker_->ViewOf(ev.id) : std::nullopt;
    if (!(v && v->mode == approval::Mode::kHold && v->waiters == 0)) {
      delivery_->CancelPrompt(ev.id, ev.status, ev.reason, ev.console_user, ev.os_session);
    }
  } else if (ev.type == "APPROVAL_HOLD_ABANDONED") {
    if (breaker_) {
      if (auto st = breaker_->Trip(ev.console_user, ev.harness, std::chrono::system_clock::now()); !st) {
        log::Error("approval: circuit breaker persist: {} (tripped in memory)", st.error());
      }
    }
    {
      std::lock_guard lock(ctr_mu_);
      ++breaker_trips_;
    }
    log::Error("approval: ALARM hold_wait_abandoned for user={} harness={} \u2014 the harness killed a waiting hook "
               "(its timeout is below the hold budget, and a killed hook FAILS OPEN); holds are OFF for this pair "
               "until the next install or repair",
               hooklog::LogSafe(ev.console_user), hooklog::LogSafe(ev.harness));
  }
  AuditRequestEvent(ev);
  if (ev.type == "APPROVAL_DECIDED" || ev.type == "APPROVAL_REQUESTED" || ev.type == "APPROVAL_GRANT_CONSUMED") {
    log::Info("approval: {} id={} status={} tool={} harness={} user={} by={} method={}", ev.type, ev.id, ev.status,
              hooklog::LogSafe(ev.tool), hooklog::LogSafe(ev.harness), hooklog::LogSafe(ev.console_user),
              hooklog::LogSafe(ev.decided_by), ev.method);
  }
}

void ApprovalBrokerRuntime::OnPersistLoss(std::string_view kind, std::string_view op, const std::optional<Error>& err) {
  const auto& r = Tables().drops.hook_approval_queue;
  const drops::Reason& reason = kind == "dropped"    ? r.broker_persist_dropped
                                : kind == "diverged" ? r.broker_persist_diverged
                                                     : r.broker_persist_failed;
  drops::Record(reason, "MCP_TOOL_CALL");
  hooklog::Throttled("approval: write-behind {} {}: {}", kind, op, err ? err->Text() : std::string("<nil>"));
}

void ApprovalBrokerRuntime::OnKeyEvent(const presence::KeyEvent& ev) {
  log::Info("approval: {} user={} alg={} attested={} fingerprint={}", ev.type, hooklog::LogSafe(ev.user), ev.alg,
            ev.attested, ev.fingerprint);
  int cancelled = 0;
  if (ev.type == "APPROVAL_KEY_RESET" && broker_) {
    cancelled = broker_->CancelConsoleUser(ev.user, "key_reset");
    if (cancelled > 0) log::Info("approval: key reset for {} cancelled {} request(s)", hooklog::LogSafe(ev.user), cancelled);
  }
  AuditKeyEvent("", cancelled, ev);
}

void ApprovalBrokerRuntime::AuditRequestEvent(const approval::Event& ev) {
  if (ev.type != "APPROVAL_REQUESTED" && ev.type != "APPROVAL_DECIDED" && ev.type != "APPROVAL_GRANT_CONSUMED") return;
  audit::ApprovalEvent a;
  a.type = ev.type;
  a.request_id = ev.id;
  a.status = ev.status;
  a.reason = ev.reason;
  a.console_user = ev.console_user;
  a.os_session = ev.os_session;
  a.harness = ev.harness;
  a.tool = ev.tool;
  a.decided_by = ev.decided_by;
  a.method = ev.method;
  WriteAudit(a);
}

void ApprovalBrokerRuntime::AuditKeyEvent(std::string_view actor, int cancelled, const presence::KeyEvent& ev) {
  audit::ApprovalEvent a;
  a.type = ev.type;
  a.user = ev.user;
  a.alg = ev.alg;
  a.attested = ev.attested;
  a.fingerprint = ev.fingerprint;
  a.actor = std::string(actor);
  a.cancelled = cancelled;
  a.at = ev.at;
  WriteAudit(a);
}

void ApprovalBrokerRuntime::WriteAudit(const audit::ApprovalEvent& ev) {
  Result<audit::Entry> entry = audit::ApprovalEntry(ev);
  if (!entry) {
    audit_unwritten_.fetch_add(1);
    hooklog::Throttled("approval: audit {} not written: {}", hooklog::LogSafe(ev.type), entry.error());
    return;
  }
  std::shared_ptr<audit::DB> db = audit_ ? audit_() : nullptr;
  if (!db) {
    audit_unwritten_.fetch_add(1);
    hooklog::Throttled("approval: audit {} not written: the local audit DB is not open", ev.type);
    return;
  }
  // The row is built here and handed to the writer unchanged.
  auto row = std::make_shared<audit::Entry>(std::move(*entry));
  if (auto st = db->InsertAtomic([row](std::string_view) -> Result<audit::Entry> { return *row; }); !st) {
    audit_unwritten_.fetch_add(1);
    hooklog::Throttled("approval: audit {} not written: {}", ev.type, st.error());
  }
}

void ApprovalBrokerRuntime::AnnounceAttached(std::string_view request_id) {
  std::optional<approval::View> v = broker_ ? broker_->ViewOf(request_id) : std::nullopt;
  if (v && v->status == "pending" && v->waiters == 1) {
    hooklog::Throttled("approval: announcing {} to {}/{}", v->id, hooklog::LogSafe(v->req.digest_input.console_user),
                       v->req.os_session);
    delivery_->DeliverPrompt(*v);
    return;
  }
  hooklog::Throttled("approval: announce skipped for {}: known={} status={} waiters={}", request_id, v.has_value(),
                     textfmt::QuoteText(v ? v->status : std::string()), v ? v->waiters : 0);
}

void ApprovalBrokerRuntime::HoldUndelivered(const std::optional<hookwire::Hold>& hold,
                                            const std::optional<Error>& write_err) {
  if (!broker_ || !hold || hold->id.empty() || !write_err) return;
  if (broker_->CancelUndeliveredHold(hold->id)) {
    hooklog::Throttled("approval: hold {} cancelled \u2014 its verdict did not reach the hook intact ({})", hold->id,
                       write_err->Text());
  }
}

void ApprovalBrokerRuntime::CountWaiterBusy() {
  std::lock_guard lock(ctr_mu_);
  ++waiter_busy_;
}

std::int64_t ApprovalBrokerRuntime::BreakerTrips() {
  std::lock_guard lock(ctr_mu_);
  return breaker_trips_;
}

std::optional<std::map<std::string, std::int64_t>> ApprovalBrokerRuntime::Counters() {
  if (!broker_) return std::nullopt;
  std::map<std::string, std::int64_t> m = broker_->counters().Snapshot();
  for (auto& [k, v] : delivery_->Counters()) m[k] = v;
  m.emplace("approvals_helpers_connected", 0);
  m["approvals_breaker_tripped_pairs"] = breaker_ ? breaker_->Count() : 0;
  {
    std::lock_guard lock(ctr_mu_);
    m["approvals_waiter_capacity_refused"] = waiter_busy_;
    m["approvals_breaker_trips"] = breaker_trips_;
  }
  m["approvals_audit_unwritten"] = audit_unwritten_.load();
  return m;
}

Result<bool> ApprovalBrokerRuntime::ResetKey(std::string_view user) {
  if (!broker_ || !keys_) return Fail("approval: broker is off or has no key store");
  return keys_->Reset(user);
}

std::pair<bool, Status> ApprovalBrokerRuntime::DenyFromHTTP(std::string_view request_id) {
  if (!broker_ || !broker_->ViewOf(request_id)) return {false, Status{}};
  return {true, broker_->DenyUnverified(request_id, "dashboard")};
}

void ApprovalBrokerRuntime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  live_.store(false, std::memory_order_release);
  if (broker_) delivery_->Stop(kStopWait);
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
  if (!broker_) return;
  if (auto st = broker_->Shutdown(task::WithTimeout(task::Background(), kStopWait)); !st) {
    log::Warn("approval: broker shutdown: {}", st.error());
  }
  // The shutdown delivered a result to every waiter; each writes it and ends.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([wg = waiters_, done] {
    wg->Wait();
    done->set_value();
  }).detach();
  if (ended.wait_for(kStopWait) != std::future_status::ready) {
    log::Warn("approval: waiters did not finish within {}", textfmt::FormatDuration(kStopWait));
  }
  if (store_ && !shared_store_) (void)store_->Close();
  const std::map<std::string, std::int64_t> c = broker_->counters().Snapshot();
  auto at = [&c](const char* k) {
    auto it = c.find(k);
    return it == c.end() ? std::int64_t{0} : it->second;
  };
  log::Info("approval: stopped (held={} approved={} denied={} expired={} cancelled={} peer_rejected={} abandoned={})",
            at("approvals_held"), at("approvals_approved"), at("approvals_denied"), at("approvals_expired_holds"),
            at("approvals_cancelled"), at("approvals_peer_rejected"), at("approvals_hold_wait_abandoned"));
}

void WireApprovalBroker(DaemonApp& app) {
  DaemonParts& parts = app.parts();
  DaemonApp* a = &app;
  auto rt = std::make_shared<ApprovalBrokerRuntime>(app.settings().data_dir,
                                                    [a] { return a->parts().device_key; });
  rt->SetMaskerSource([a] { return a->parts().argv_masker; });
  rt->SetAuditSource([a] { return a->parts().audit_db; });
  rt->SetStoreSource([a] { return a->parts().approval_db; });
  rt->SetSettings(approval::runtime::ResolveSettings(&app.config().approval, approval::runtime::ProcessEnv()));
  parts.approval_broker = rt;
  hookapproval::QueueOptions qo;
  qo.data_dir = app.settings().data_dir;
  qo.drops = [] {
    const auto& d = Tables().drops.hook_approval_queue;
    return hookapproval::DropReasons{d.approval_channel_saturated, d.approval_db_open_failed, d.approval_create_failed,
                                     d.approval_queue_full};
  };
  qo.shared_store = [rt] { return rt->live() ? rt->store_ptr() : nullptr; };
  qo.agent_label = [](std::string_view t) { return HarnessAgentLabel(t); };
  auto queue = std::make_shared<hookapproval::Queue>(std::move(qo));
  parts.hook_approval_queue = queue;
  parts.hook_lane.start_approval_drain = [queue](const task::Context& run) { queue->Start(run); };
  parts.hook_lane.start_approval = [rt](const task::Context& run) { rt->Start(run); };
  parts.hook_lane.stop_approval = [rt] { rt->Stop(); };
  if (std::shared_ptr<hooklistener::Intake> in = parts.hook_lane.intake) {
    in->approval = NewApprovalWaitServer(rt);
    in->hold_written = [rt](const std::optional<hookwire::Hold>& hold, const std::optional<Error>& err) {
      rt->HoldUndelivered(hold, err);
    };
  }
}

}  // namespace tovra::daemon
