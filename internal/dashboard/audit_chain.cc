#include "internal/dashboard/audit_chain.h"

#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/audit/stats.h"
#include "internal/audit/verify.h"
#include "internal/dashboard/health_object.h"

namespace tovra::dashboard {

// The pending retry of a failed run. Shared by the component, the store's
// close step and every completion handler, so whichever goes last frees it.
struct AuditChainRetry {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::jthread waiter;
  audit::DB* db = nullptr;
  std::ostream* err = nullptr;
  std::chrono::nanoseconds wait{0};

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    std::jthread w;
    {
      std::lock_guard lock(mu);
      if (waiter.joinable() && waiter.get_id() != std::this_thread::get_id()) w = std::move(waiter);
    }
    if (w.joinable()) w.join();
  }
};

namespace {

using RetryRef = std::shared_ptr<AuditChainRetry>;

audit::ChainStatusCallback Handler(const RetryRef& retry, int attempt);

void OnChainStatus(const RetryRef& r, int attempt, const audit::ChainStatus& s) {
  if (s.cancelled) return;
  std::ostream& err = *r->err;
  if (s.err) {
    err << fmt::format("Warning: audit chain verification failed (attempt {}): {}\n", s.attempts, *s.err);
    if (attempt + 1 >= kAuditChainRuns) {
      err << fmt::format(
          "Warning: audit chain verification has failed {} times; /api/status will report status=error until the "
          "daemon restarts. Run `tovra audit verify` for a foreground answer.\n",
          attempt + 1);
      err.flush();
      return;
    }
    err.flush();
    std::lock_guard lock(r->mu);
    if (r->stopped) return;
    // The previous waiter started this run and has ended (or is ending).
    if (r->waiter.joinable()) r->waiter.join();
    r->waiter = std::jthread([r, attempt] {
      std::unique_lock l(r->mu);
      if (r->cv.wait_for(l, r->wait, [&] { return r->stopped; })) return;
      // Under the lock, so a stopping server never sees a run start after
      // its stop.
      (void)audit::RetryChainVerificationIfFailed(*r->db, Handler(r, attempt + 1));
    });
    return;
  }
  if (s.broken_at != 0) {
    err << fmt::format("WARNING: Audit chain tamper detected at entry #{} (verified {} links, {} unchained rows)\n",
                       s.broken_at, s.verified, s.unchained);
    err.flush();
  }
}

audit::ChainStatusCallback Handler(const RetryRef& retry, int attempt) {
  return [retry, attempt](const audit::ChainStatus& s) { OnChainStatus(retry, attempt, s); };
}

}  // namespace

std::string AuditIntegrityJSON(audit::DB* db) {
  HealthObject o;
  if (db == nullptr) {
    o.Str("status", "unavailable");
    o.Str("note", "this daemon has no local audit DB, so no integrity claim is made");
    return o.Text();
  }
  const audit::ChainStatus s = audit::GetChainStatus(*db);
  if (s.cancelled) {
    o.Str("status", "verification_cancelled");
    o.Str("note", "chain verification was abandoned when the audit DB closed; this is NOT an integrity result");
  } else if (!s.computed) {
    o.Str("status", "verifying");
    o.Str("note",
          "chain verification has not finished on this daemon run, so no integrity claim is made yet. Run `tovra "
          "audit verify` for an answer now.");
    if (s.started_at != SysTime{}) o.Time("started_at", s.started_at);
  } else if (s.err) {
    o.Str("status", "error");
    o.Str("error", s.err->Text());
  } else if (s.broken_at != 0) {
    o.Str("status", "tamper_detected");
    o.Int("broken_at_entry", s.broken_at);
    o.Str("warning", "Audit log tampering detected - integrity compromised");
  } else if (s.verified != 0) {
    if (s.unchained <= 0) {
      o.Str("status", "verified");
    } else {
      o.Str("status", "partially_chained");
      o.Str("warning", "some rows carry no chain, so tamper-evidence covers only part of this log");
    }
  } else if (s.unchained == 0) {
    o.Str("status", "empty");
  } else {
    o.Str("status", "unchained");
    o.Str("warning",
          "no hash chain on this log: rows are unsigned, so tamper-evidence does NOT hold. Enable local audit "
          "signing.");
  }
  if (s.computed) {
    o.Int("verified_entries", s.verified);
    o.Int("unchained_entries", s.unchained);
    if (s.computed_at != SysTime{}) o.Time("computed_at", s.computed_at);
  }
  return o.Text();
}

AuditChain::AuditChain(AuditChainOptions opts) : opts_(std::move(opts)), retry_(std::make_shared<AuditChainRetry>()) {
  retry_->db = opts_.db.get();
  retry_->err = opts_.err != nullptr ? opts_.err : &std::cerr;
  retry_->wait = opts_.retry_wait;
  if (opts_.db) {
    // Closing the store ends the retry wait before the store's own
    // verification is stopped.
    opts_.db->AddCloseStep([retry = retry_] { retry->Stop(); });
  }
}

AuditChain::~AuditChain() { Stop(); }

void AuditChain::Stop() { retry_->Stop(); }

void AuditChain::StartVerification() {
  if (!opts_.db) return;
  audit::StartChainVerification(*opts_.db, Handler(retry_, 0));
}

void AuditChain::StartStatsRefresh() {
  if (!opts_.db) return;
  audit::StartStatsRefresh(*opts_.db, std::chrono::nanoseconds(0));
}

void AuditChain::SwapSigner(const crypto::KeyPair& pair) {
  if (!opts_.db) return;
  opts_.db->SetSigner(pair.private_key.view(), pair.public_key, opts_.policy_hash);
}

Status AuditChain::AppendDeviceKeyHandoff(const audit::HandoffRowPayload& payload) {
  if (!opts_.db) return Fail(Error("device-key rotation: audit API server unavailable"));
  const auto at = std::chrono::system_clock::now();
  auto id = opts_.db->InsertAtomicSync(
      [payload, at](std::string_view) -> Result<audit::Entry> { return audit::HandoffEntry(payload, at); });
  if (!id) return Fail(id.error());
  opts_.db->Flush();
  return {};
}

Result<bool> AuditChain::HasDeviceKeyHandoff(std::string_view binding_id, std::string_view new_pubkey) {
  if (!opts_.db) return Fail(Error("device-key rotation: audit API server unavailable"));
  return audit::HasHandoffFor(*opts_.db, binding_id, new_pubkey);
}

}  // namespace tovra::dashboard
