#include "internal/approval/broker.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/approval/broker_state.h"
#include "internal/crypto/hex.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;

constexpr int kPendingCap = 200;
constexpr std::size_t kMaxProof = 1024;
constexpr std::size_t kMaxRemote = 4096;

template <class D>
D OrDefault(D v, D def) {
  return v.count() > 0 ? v : def;
}

int ReasonIndex(std::string_view reason) {
  for (int i = 0; i < 11; ++i)
    if (kCancelReasons[i] == reason) return i;
  return -1;
}

}  // namespace

std::optional<hookwire::Hold> Issued::Hold() const {
  if (hold_id.empty()) return std::nullopt;
  return hookwire::Hold{hold_id, wait_ms, digest};
}

std::map<std::string, int64_t> Counters::Snapshot() const {
  std::map<std::string, int64_t> m{
      {"approvals_requested", requested},
      {"approvals_held", held},
      {"approvals_approved", approved},
      {"approvals_denied", denied},
      {"approvals_expired_holds", expired},
      {"approvals_grant_consumed", grant_consumed},
      {"approvals_proof_rejected", proof_rejected},
      {"approvals_peer_rejected", peer_rejected},
      {"approvals_hold_refused_unsafe_config", hold_refused_unsafe_config},
      {"approvals_hold_wait_abandoned", hold_wait_abandoned},
      {"approvals_hold_undelivered", hold_undelivered},
      {"approvals_executed_after_refusal", executed_after_refusal},
      {"approvals_executed_after_refusal_unverified", executed_after_refusal_unverified},
      {"approvals_executed_input_mismatch", executed_input_mismatch},
      {"approvals_approved_not_executed", approved_not_executed},
      {"approvals_expired_then_ran", expired_then_ran},
      {"approvals_expired_then_ran_unverified", expired_then_ran_unverified},
      {"approvals_expired_then_no_execution_observed", expired_then_no_execution_observed},
      {"approvals_expired_then_unknown", expired_then_unknown},
      {"approvals_expired_then_upgraded_late", expired_then_upgraded_late},
      {"approvals_persist_dropped", persist_dropped},
      {"approvals_persist_failed", persist_failed},
      {"approvals_persist_diverged", persist_diverged},
  };
  int64_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    const int64_t v = cancelled[i].load();
    m.emplace(fmt::format("approvals_cancelled_{}", kCancelReasons[i]), v);
    sum += v;
  }
  m.emplace("approvals_cancelled", sum);
  return m;
}

// ---- waiter ----

void Waiter::Put(hookwire::ApprovalResult r) {
  {
    std::lock_guard lock(mu_);
    if (slot_ || taken_) return;
    slot_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<hookwire::ApprovalResult> Waiter::TryReceive() {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  taken_ = true;
  auto r = std::move(slot_);
  slot_.reset();
  return r;
}

std::optional<hookwire::ApprovalResult> Waiter::Wait(std::chrono::nanoseconds within) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, within, [this] { return slot_.has_value(); });
  if (!slot_) return std::nullopt;
  taken_ = true;
  auto r = std::move(slot_);
  slot_.reset();
  return r;
}

void Waiter::Detach(DetachKind kind) { b_->DetachWaiter(*this, kind); }

// ---- broker ----

Broker::Broker(Config cfg) : cfg_(std::move(cfg)) {
  clk_ = cfg_.clock != nullptr ? cfg_.clock : &clock::System();
  if (cfg_.write_behind_cap <= 0) cfg_.write_behind_cap = 256;
  cfg_.post_tool_use_window = OrDefault(cfg_.post_tool_use_window, std::chrono::nanoseconds(30s));
  cfg_.grant_ttl = OrDefault(cfg_.grant_ttl, std::chrono::nanoseconds(600s));
  cfg_.retain_closed = OrDefault(cfg_.retain_closed, std::chrono::nanoseconds(120s));
  cfg_.attach_grace = OrDefault(cfg_.attach_grace, std::chrono::nanoseconds(10s));
  cfg_.sweep_interval = OrDefault(cfg_.sweep_interval, std::chrono::nanoseconds(1s));
  cfg_.persist_wait = OrDefault(cfg_.persist_wait, std::chrono::nanoseconds(2s));
  if (cfg_.retain_closed_max == 0) cfg_.retain_closed_max = 4096;
  if (cfg_.retain_closed_bytes == 0) cfg_.retain_closed_bytes = 64 << 20;
}

Broker::~Broker() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  {
    std::lock_guard lock(qmu_);
    drain_stop_ = true;
  }
  qcv_.notify_all();
  if (drain_.joinable()) drain_.join();
}

void Broker::SetStatusLocked(Record& r, std::string_view status) {
  if (r.status == "pending") --pending_count_;
  r.status = std::string(status);
}

void Broker::MarkClosedLocked(Record& r, TimePoint at) {
  if (r.closed_at) return;
  r.closed_at = at;
  ++closed_count_;
  closed_bytes_ += r.req.digest_input.tool_input.size();
}

void Broker::Raise(const Events& ev) {
  if (!cfg_.on_event) return;
  for (const Event& e : ev) cfg_.on_event(e);
}

Event Broker::EventOf(std::string_view type, const Record& r) const {
  return Event{std::string(type),         r.id,         r.status, r.reason, r.req.digest_input.console_user,
               r.req.os_session,          r.req.digest_input.harness, r.req.digest_input.tool, r.decided_by,
               r.method};
}

std::shared_ptr<HoldState> Broker::AddHoldLocked(const std::shared_ptr<Record>& r, std::string key,
                                                 std::string hold_id, bool done) {
  auto h = std::make_shared<HoldState>();
  h->key = std::move(key);
  h->id = std::move(hold_id);
  h->done = done;
  r->holds.push_back(h);
  return h;
}

Result<Issued> Broker::Issue(const IssueRequest& req) {
  if (req.mode != Mode::kHold && req.mode != Mode::kRetry) {
    return Fail(WithDetail(kErrBadIssueRequest, fmt::format("mode {}", static_cast<int>(req.mode))));
  }
  if (req.wait_ms <= 0) return Fail(WithDetail(kErrBadIssueRequest, fmt::format("wait_ms {}", req.wait_ms)));
  if (req.mode == Mode::kHold && req.peer.IsZero()) return Fail(Error(kErrHoldNeedsPeer));

  // One draw for the nonce, the request id and the hold id, before the lock,
  // so a failing source refuses cleanly.
  auto random = RandomBytes(cfg_.random, 48);
  if (!random) return Fail(random.error());
  const std::string_view rnd(*random);
  const std::string nonce = FormatNonce(rnd.substr(0, 16));
  const std::string id = FormatUUID(rnd.substr(16, 16));
  const std::string hold_id = FormatHoldID(rnd.substr(32, 16));
  RequestHashes hashes = HashRequestBoth(req.digest_input, nonce);
  const std::string& grant_key = hashes.grant_key;
  const std::string& digest = hashes.digest;
  std::string dedup = std::to_string(static_cast<int>(req.mode)) + ":" + grant_key;
  if (req.mode == Mode::kHold && !req.tool_use_id.empty()) dedup += ":" + req.tool_use_id;
  dedup += ":s=" + req.surface;

  const clock::Time now = Now();
  Events ev;
  Issued out;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail(Error(kErrBrokerStopped));
    if (auto it = pending_.find(dedup); it != pending_.end() && it->second->status == "pending" &&
                                        now.wall < it->second->expires_at) {
      const std::shared_ptr<Record>& r = it->second;
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(r->expires_at - now.wall).count();
      out = Issued{r->id, "", r->digest, r->challenge, std::min(left, req.wait_ms), r->expires_at, true};
      if (req.mode == Mode::kHold) {
        auto h = AddHoldLocked(r, hold_id, hold_id, false);
        h->tool_use_id = req.tool_use_id;
        h->peer = req.peer;
        by_hold_[hold_id] = r;
        if (!req.tool_use_id.empty()) by_tool_use_[req.tool_use_id] = HoldRef{r, h};
        ctr_.held++;
        out.hold_id = hold_id;
      } else if (!req.tool_use_id.empty()) {
        auto h = AddHoldLocked(r, "t:" + req.tool_use_id, "", true);
        h->tool_use_id = req.tool_use_id;
        by_tool_use_[req.tool_use_id] = HoldRef{r, h};
      }
      return out;
    }
    if (pending_count_ >= kPendingCap) return Fail(Error(kErrQueueAtCapacity));
    EnforceRetentionLocked();

    auto r = std::make_shared<Record>();
    r->id = id;
    r->digest = digest;
    r->grant_key = grant_key;
    r->nonce = nonce;
    r->dedup = dedup;
    r->req = req;  // the tool input is copied into the request's own bytes
    r->created_at = now.wall;
    r->expires_at = now.wall + std::chrono::milliseconds(req.wait_ms);
    r->status = "pending";
    ++pending_count_;
    r->challenge = Challenge(digest, nonce, FormatTime(r->expires_at));
    if (req.mode == Mode::kHold) {
      auto h = AddHoldLocked(r, hold_id, hold_id, false);
      h->tool_use_id = req.tool_use_id;
      h->peer = req.peer;
      by_hold_[hold_id] = r;
      if (!req.tool_use_id.empty()) by_tool_use_[req.tool_use_id] = HoldRef{r, h};
      ctr_.held++;
    } else if (!req.tool_use_id.empty()) {
      auto h = AddHoldLocked(r, "t:" + req.tool_use_id, "", true);
      h->tool_use_id = req.tool_use_id;
      by_tool_use_[req.tool_use_id] = HoldRef{r, h};
    }
    recs_[r->id] = r;
    pending_[dedup] = r;
    ctr_.requested++;
    EnqueueInsertLocked(r);
    Note(ev, "APPROVAL_REQUESTED", *r);
    out = Issued{r->id, req.mode == Mode::kHold ? hold_id : "", r->digest, r->challenge, req.wait_ms,
                 r->expires_at, false};
  }
  Raise(ev);
  return out;
}

int Broker::HeldCount(std::string_view os_session) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [_, r] : recs_) {
    if (r->status == "pending" && r->req.mode == Mode::kHold && r->req.os_session == os_session) ++n;
  }
  return n;
}

std::optional<Broker::StatusReason> Broker::StatusOf(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = recs_.find(std::string(id));
  if (it == recs_.end()) return std::nullopt;
  return StatusReason{it->second->status, it->second->reason};
}

std::size_t Broker::InMemory() {
  std::lock_guard lock(mu_);
  return recs_.size();
}

hookwire::ApprovalResult Broker::ResultFor(const Record& r, const HoldState& h) const {
  hookwire::ApprovalResult res;
  res.type = std::string(hookwire::kApprovalResultType);
  res.v = 1;
  res.hold_id = h.id;
  res.digest = r.digest;
  if (r.status == "approved" || r.status == "consumed") {
    res.outcome = "approved";
    res.decided_by = r.decided_by;
    res.method = r.method;
  } else if (r.status == "denied") {
    res.outcome = "denied";
    res.decided_by = r.decided_by;
    res.method = "none";
    res.reason = r.reason;
    res.guidance = r.guidance;
  } else if (r.status == "expired") {
    res.outcome = "expired";
    res.method = "none";
  } else {
    res.outcome = "cancelled";
    res.method = "none";
    res.reason = r.reason;
  }
  return res;
}

void Broker::DeliverLocked(const std::shared_ptr<Record>& r, const std::shared_ptr<HoldState>& h, Events& ev) {
  if (!h->w || h->done) return;
  h->done = true;
  StopTimer(h->waiter_timer);
  h->w->Put(ResultFor(*r, *h));
  if (r->status == "approved" || r->status == "consumed") ReleaseLocked(r, h, ev);
}

void Broker::ReleaseLocked(const std::shared_ptr<Record>& r, const std::shared_ptr<HoldState>& h, Events& ev) {
  h->released = true;
  if (r->status == "approved") {
    SetStatusLocked(*r, "consumed");
    MarkClosedLocked(*r, Now().wall);
    EnqueueTransitionLocked(r, {"approved"}, "consumed", "");
    Note(ev, "APPROVAL_RESOLVED", *r);
  }
  std::weak_ptr<Record> wr = r;
  std::weak_ptr<HoldState> wh = h;
  StopTimer(h->post_timer);
  h->post_timer = ArmTimer(cfg_.post_tool_use_window, [this, wr, wh](uint64_t id) {
    auto rr = wr.lock();
    auto hh = wh.lock();
    if (rr && hh) PostToolUseEnd(rr, hh, id);
  });
}

void Broker::PostToolUseEnd(const std::shared_ptr<Record>&, const std::shared_ptr<HoldState>& h, uint64_t timer_id) {
  std::lock_guard lock(mu_);
  if (h->post_timer != timer_id) return;
  h->post_timer = 0;
  if (!h->executed) ctr_.approved_not_executed++;
}

void Broker::CloseLocked(const std::shared_ptr<Record>& r, std::string_view status, std::string_view reason,
                         Events& ev) {
  const std::string old = r->status;
  SetStatusLocked(*r, status);
  r->reason = std::string(reason);
  if (r->closed_at) {  // closing again (an approval cancelled) restarts the retention
    --closed_count_;
    closed_bytes_ -= r->req.digest_input.tool_input.size();
    r->closed_at.reset();
  }
  MarkClosedLocked(*r, Now().wall);
  if (auto it = pending_.find(r->dedup); it != pending_.end() && it->second == r) pending_.erase(it);
  if (status == "expired") {
    ctr_.expired++;
    EnqueueTransitionLocked(r, {"pending"}, "expired", "");
    for (const auto& h : r->holds)
      if (h->w && !h->done) r->expiry_delivered = true;
  } else if (status == "cancelled") {
    if (int i = ReasonIndex(reason); i >= 0) ctr_.cancelled[i]++;
    EnqueueTransitionLocked(r, {old}, "cancelled", reason);
  }
  Note(ev, "APPROVAL_RESOLVED", *r);
  for (const auto& h : r->holds) DeliverLocked(r, h, ev);
  if (status == "expired" && r->req.mode == Mode::kHold && r->expiry_timer == 0 && !stopped_) {
    std::weak_ptr<Record> wr = r;
    r->expiry_timer = ArmTimer(cfg_.post_tool_use_window, [this, wr](uint64_t id) {
      if (auto rr = wr.lock()) FinaliseExpiryOutcome(rr, id);
    });
  }
}

Status Broker::CheckOpenLocked(const std::shared_ptr<Record>& r, TimePoint now, Events& ev) {
  if (r->status != "pending") return Fail(Error(kErrRequestNotPending));
  if (!(now < r->expires_at)) {
    CloseLocked(r, "expired", "", ev);
    return Fail(Error(kErrRequestExpired));
  }
  if (r->deciding) return Fail(Error(kErrDecisionInProgress));
  return {};
}

void Broker::ClearDecidingLocked(const std::shared_ptr<Record>& r) {
  r->deciding = false;
  r->executed_while_deciding = false;
}

Result<std::shared_ptr<Waiter>> Broker::Attach(std::string_view hold_id, std::string_view digest, int64_t budget_ms,
                                               const PeerCred& peer) {
  const clock::Time now = Now();
  Events ev;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = by_hold_.find(std::string(hold_id));
    if (it == by_hold_.end()) return Fail(Error(kErrUnknownHold));
    std::shared_ptr<Record> r = it->second;
    auto h = r->FindHold(hold_id);
    if (!h) return Fail(Error(kErrUnknownHold));
    if (h->peer.IsZero() || !(h->peer == peer)) {
      ctr_.peer_rejected++;
      return Fail(Error(kErrWaiterPeer));
    }
    if (digest != r->digest) return Fail(Error(kErrWaiterDigest));
    if (h->w || h->done) return Fail(Error(kErrWaiterExists));
    if (budget_ms <= 0) return Fail(Error(kErrWaiterBudget));
    w = std::shared_ptr<Waiter>(new Waiter());
    w->b_ = this;
    w->request_id_ = r->id;
    w->rec_ = r;
    w->h_ = h;
    w->deadline_ = std::min(now.wall + std::chrono::milliseconds(budget_ms), r->expires_at);
    h->w = w;
    if (r->status == "pending") {
      std::weak_ptr<Waiter> ww = w;
      h->waiter_timer = ArmTimer(w->deadline_ - now.wall, [this, ww](uint64_t id) {
        if (auto x = ww.lock()) WaiterDeadline(x, id);
      });
    } else if (r->status == "expired" && r->expiry_timer != 0) {
      r->expiry_delivered = true;
      DeliverLocked(r, h, ev);
    } else {
      DeliverLocked(r, h, ev);
    }
  }
  Raise(ev);
  return w;
}

void Broker::WaiterDeadline(const std::shared_ptr<Waiter>& w, uint64_t timer_id) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    auto r = w->rec_.lock();
    auto h = w->h_.lock();
    if (!r || !h || h->done || h->waiter_timer != timer_id) return;
    h->waiter_timer = 0;
    if (r->status == "pending" && r->deciding) {
      std::weak_ptr<Waiter> ww = w;
      h->waiter_timer = ArmTimer(10ms, [this, ww](uint64_t id) {
        if (auto x = ww.lock()) WaiterDeadline(x, id);
      });
      return;
    }
    if (r->status == "pending" && w->deadline_ < r->expires_at) {
      h->done = true;
      hookwire::ApprovalResult res;
      res.type = std::string(hookwire::kApprovalResultType);
      res.v = 1;
      res.hold_id = h->id;
      res.digest = r->digest;
      res.outcome = "expired";
      res.method = "none";
      w->Put(std::move(res));
      bool live = false;
      for (const auto& o : r->holds)
        if (!o->done && !o->id.empty()) live = true;
      if (!live) CloseLocked(r, "cancelled", "waiter_gone", ev);
    } else if (r->status == "pending") {
      CloseLocked(r, "expired", "", ev);
    } else {
      DeliverLocked(r, h, ev);
    }
  }
  Raise(ev);
}

void Broker::DetachWaiter(Waiter& w, DetachKind kind) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    auto r = w.rec_.lock();
    auto h = w.h_.lock();
    if (!r || !h || h->done) return;
    h->done = true;
    StopTimer(h->waiter_timer);
    std::string_view reason = "interrupted";
    if (kind == DetachKind::kAbandoned) {
      h->abandoned = true;
      ctr_.hold_wait_abandoned++;
      Note(ev, "APPROVAL_HOLD_ABANDONED", *r);
      reason = "waiter_gone";
    }
    const bool open = r->status == "pending" || (r->status == "approved" && r->req.mode == Mode::kHold);
    bool live = false;
    for (const auto& o : r->holds)
      if (!o->done && !o->id.empty()) live = true;
    if (open && !r->deciding && !live) CloseLocked(r, "cancelled", reason, ev);
  }
  Raise(ev);
}

Status Broker::Decide(std::string_view id, std::string_view action, std::string_view guidance,
                      const std::optional<Proof>& proof, const Approver& approver) {
  if (action != "allow" && action != "deny" && action != "deny_session") return Fail(Error(kErrUnknownAction));
  const clock::Time now = Now();
  Events ev;
  std::unique_lock lock(mu_);
  auto it = recs_.find(std::string(id));
  if (it == recs_.end()) return Fail(Error(kErrUnknownRequest));
  std::shared_ptr<Record> r = it->second;
  const bool remote = approver.kind == kSurfaceRemote;
  if (remote) {
    if (!approver.console_user.empty() || !approver.os_session.empty()) return Fail(Error(kErrApproverNotRequester));
    if (r->req.surface != kSurfaceRemote) return Fail(Error(kErrApproverKindMismatch));
    if (r->remote_hold_id.empty()) return Fail(Error(kErrRemoteNoPlatformHold));
  } else if (approver.kind.empty()) {
    if (!r->req.surface.empty()) return Fail(Error(kErrApproverKindMismatch));
    if (approver.console_user.empty() || approver.console_user != r->req.digest_input.console_user ||
        approver.os_session != r->req.os_session) {
      return Fail(Error(kErrApproverNotRequester));
    }
  } else {
    return Fail(Error(kErrApproverNotRequester));
  }
  auto refuse_open = [&](Status st) -> Status {
    lock.unlock();
    Raise(ev);
    return st;
  };
  if (auto st = CheckOpenLocked(r, now.wall, ev); !st) return refuse_open(st);
  std::string name = approver.display_name.empty() ? approver.console_user : approver.display_name;
  const RemoteBinding binding{r->id, r->remote_hold_id, r->challenge, r->digest, r->req.digest_input.policy_hash,
                              FormatTime(r->expires_at)};

  if (action == "allow") {
    if (!guidance.empty()) return Fail(Error(kErrGuidanceOnlyOnDeny));
    if (!remote) {
      if (!proof || proof->sig.empty()) {
        ctr_.proof_rejected++;
        return Fail(Error(kErrAllowNeedsProof));
      }
      if (proof->sig.size() > kMaxProof) {
        ctr_.proof_rejected++;
        return Fail(Error(kErrProofTooLarge));
      }
      if (!cfg_.presence) return Fail(Error(kErrNoPresenceVerifier));
    } else {
      if (proof) return Fail(Error(kErrApproverKindMismatch));
      if (!cfg_.remote) return Fail(Error(kErrNoRemoteVerifier));
      if (approver.remote.empty() || approver.remote.size() > kMaxRemote) {
        ctr_.proof_rejected++;
        return Fail(Error(kErrRemoteDecisionRejected));
      }
    }
    if (!cfg_.recheck) return Fail(Error(kErrNoPolicyRecheck));
    if (r->dropped) return Fail(Error(kErrRowNotPersisted));
    if (cfg_.store && !cfg_.store->HasRecordSigner()) return Fail(Error(kErrNoRecordSigner));
    r->deciding = true;
    const std::string console_user = r->req.digest_input.console_user;
    const std::string challenge = r->challenge;
    const TimePoint expires = r->expires_at;
    const DigestInput& di = r->req.digest_input;
    const RecheckInput rin{r->id, di.tool, di.tool_input, di.harness, di.session, di.cwd, di.rule_id, di.policy_hash,
                           r->req.recheck};
    const std::string policy_hash = di.policy_hash;
    std::shared_ptr<PersistSignal> persisted = r->persisted;
    lock.unlock();

    auto fail = [&](Error e) -> Status {
      lock.lock();
      ClearDecidingLocked(r);
      lock.unlock();
      return Fail(std::move(e));
    };
    std::string method, proof_text;
    if (remote) {
      auto v = cfg_.remote->VerifyDecision(approver.remote, binding, now.wall);
      if (!v || v->verdict != "allow") {
        ctr_.proof_rejected++;
        return fail(WithDetail(kErrRemoteDecisionRejected, v ? "signed verdict is not allow" : v.error().Text()));
      }
      if (v->sig.empty() || v->sig.size() > kMaxProof) {
        ctr_.proof_rejected++;
        return fail(
            WithDetail(kErrRemoteDecisionRejected, fmt::format("verdict signature is {} bytes", v->sig.size())));
      }
      method = "remote_decision";
      proof_text = crypto::Base64Encode(v->sig);
      if (!v->approver.empty()) name = v->approver;
    } else {
      auto m = cfg_.presence->VerifyAllow(console_user, r->id, challenge, expires, now.wall, *proof);
      if (!m) {
        ctr_.proof_rejected++;
        return fail(WithDetail(kErrPresenceProofRejected, m.error().Text()));
      }
      method = *m;
      proof_text = crypto::Base64Encode(proof->sig);
    }
    RecheckResult rc = cfg_.recheck(rin);
    if (rc.err) return fail(WithDetail(kErrPolicyRecheckFailed, rc.err->Text()));
    if (rc.blocked || rc.policy_hash != policy_hash) {
      lock.lock();
      ClearDecidingLocked(r);
      if (r->status == "pending") CloseLocked(r, "cancelled", "policy_changed", ev);
      lock.unlock();
      Raise(ev);
      return Fail(Error(kErrPolicyChanged));
    }
    if (cfg_.store) {
      std::unique_lock pl(persisted->mu);
      if (!persisted->cv.wait_for(pl, cfg_.persist_wait, [&] { return persisted->done; })) {
        pl.unlock();
        return fail(Error(kErrRowNotPersisted));
      }
      if (persisted->err) {
        const std::string why = persisted->err->Text();
        pl.unlock();
        return fail(WithDetail(kErrRowNotPersisted, why));
      }
    }
    const clock::Time at = Now();
    lock.lock();
    const bool executed = r->executed_while_deciding;
    ClearDecidingLocked(r);
    if (auto st = CheckOpenLocked(r, at.wall, ev); !st) return refuse_open(st);
    if (executed) {
      CloseLocked(r, "cancelled", "executed_unapproved", ev);
      return refuse_open(Fail(Error(kErrRequestNotPending)));
    }
    r->decided_by = name;
    r->method = method;
    r->decided_at = at.wall;
    SetStatusLocked(*r, "approved");
    if (auto p = pending_.find(r->dedup); p != pending_.end() && p->second == r) pending_.erase(p);
    ctr_.approved++;
    EnqueueDecideLocked(r, "approved", proof_text, "");
    Note(ev, "APPROVAL_DECIDED", *r);
    Note(ev, "APPROVAL_RESOLVED", *r);
    if (r->req.mode == Mode::kHold) {
      for (const auto& h : r->holds) DeliverLocked(r, h, ev);
    } else {
      MintGrantLocked(r, at.wall);
    }
    lock.unlock();
    Raise(ev);
    return {};
  }

  // deny and deny_session
  std::string method, proof_text, guide(guidance);
  TimePoint decided = now.wall;
  if (remote) {
    if (!guidance.empty()) {
      return Fail(WithDetail(kErrBadIssueRequest, "remote deny guidance comes only from the signed decision"));
    }
    if (!cfg_.remote) return Fail(Error(kErrNoRemoteVerifier));
    if (approver.remote.empty() || approver.remote.size() > kMaxRemote) {
      ctr_.proof_rejected++;
      return Fail(Error(kErrRemoteDecisionRejected));
    }
    r->deciding = true;
    lock.unlock();
    auto v = cfg_.remote->VerifyDecision(approver.remote, binding, now.wall);
    lock.lock();
    ClearDecidingLocked(r);
    std::string why;
    if (!v) why = v.error().Text();
    else if (v->verdict != "deny") why = "signed verdict is not deny";
    else if (v->sig.empty() || v->sig.size() > kMaxProof) why = fmt::format("verdict signature is {} bytes", v->sig.size());
    if (!why.empty()) {
      ctr_.proof_rejected++;
      return Fail(WithDetail(kErrRemoteDecisionRejected, why));
    }
    decided = Now().wall;
    if (auto st = CheckOpenLocked(r, decided, ev); !st) return refuse_open(st);
    method = "remote_decision";
    proof_text = crypto::Base64Encode(v->sig);
    guide = v->guidance;
    if (!v->approver.empty()) name = v->approver;
  }
  r->decided_by = name;
  r->method = method;
  r->decided_at = decided;
  if (std::string g = SanitizeGuidance(guide); !g.empty()) r->guidance = hookwire::Guidance{g, name};
  ctr_.denied++;
  EnqueueDecideLocked(r, "denied", proof_text, "");
  CloseLocked(r, "denied", "", ev);
  Note(ev, "APPROVAL_DECIDED", *r);
  if (action == "deny_session") {
    std::vector<std::shared_ptr<Record>> others;
    for (const auto& [_, o] : recs_) {
      if (o == r || o->status != "pending" || o->deciding) continue;
      if (o->req.digest_input.console_user == r->req.digest_input.console_user &&
          o->req.digest_input.session == r->req.digest_input.session && o->req.os_session == r->req.os_session &&
          o->req.surface == r->req.surface) {
        others.push_back(o);
      }
    }
    for (const auto& o : others) CloseLocked(o, "cancelled", "session_denied_all", ev);
  }
  lock.unlock();
  Raise(ev);
  return {};
}

void Broker::MintGrantLocked(const std::shared_ptr<Record>& r, TimePoint at) {
  grants_[r->grant_key] =
      Grant{r->id, r->req.digest_input.rule_id, r->req.digest_input.policy_hash, at + cfg_.grant_ttl};
}

Broker::Consumed Broker::ConsumeGrant(std::string_view grant_key, std::string_view rule_id,
                                      std::string_view policy_hash, std::string_view tool_use_id) {
  const clock::Time now = Now();
  auto hold_id = NewHoldID(cfg_.random);
  Events ev;
  Consumed out;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(std::string(grant_key));
    if (it == grants_.end()) return {};
    if (!(now.wall < it->second.expires)) {
      grants_.erase(it);
      return {};
    }
    if (it->second.rule_id != rule_id || it->second.policy_hash != policy_hash) return {};
    if (!hold_id) return {};  // no random source: the grant stays for the next try
    out = Consumed{it->second.row_id, true};
    grants_.erase(it);
    ctr_.grant_consumed++;
    if (auto rit = recs_.find(out.id); rit != recs_.end()) {
      const std::shared_ptr<Record>& r = rit->second;
      auto h = AddHoldLocked(r, fmt::format("g:{}:{}", tool_use_id, *hold_id), "", true);
      h->tool_use_id = std::string(tool_use_id);
      if (!tool_use_id.empty()) by_tool_use_[std::string(tool_use_id)] = HoldRef{r, h};
      ReleaseLocked(r, h, ev);
      Note(ev, "APPROVAL_GRANT_CONSUMED", *r);
    }
  }
  Raise(ev);
  return out;
}

void Broker::InvalidateAll() {
  Events ev;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, g] : grants_) {
      if (auto it = recs_.find(g.row_id); it != recs_.end() && it->second->status == "approved") {
        CloseLocked(it->second, "cancelled", "pack_changed", ev);
      }
    }
    grants_.clear();
    std::vector<std::shared_ptr<Record>> remote;
    for (const auto& [_, r] : recs_)
      if (r->status == "pending" && r->req.surface == kSurfaceRemote) remote.push_back(r);
    for (const auto& r : remote) CloseLocked(r, "cancelled", "pack_changed", ev);
  }
  Raise(ev);
}

Status Broker::BindRemoteHold(std::string_view id, std::string_view cloud_hold_id) {
  if (cloud_hold_id.empty()) return Fail(WithDetail(kErrBadIssueRequest, "empty platform hold id"));
  std::lock_guard lock(mu_);
  auto it = recs_.find(std::string(id));
  if (it == recs_.end()) return Fail(Error(kErrUnknownRequest));
  if (it->second->req.surface != kSurfaceRemote) return Fail(Error(kErrApproverKindMismatch));
  if (!it->second->remote_hold_id.empty()) return Fail(Error(kErrPlatformHoldBound));
  it->second->remote_hold_id = std::string(cloud_hold_id);
  return {};
}

void Broker::ObservePostToolUse(std::string_view tool_use_id, std::string_view grant_key, bool verified) {
  if (tool_use_id.empty()) return;
  Events ev;
  {
    std::lock_guard lock(mu_);
    auto it = by_tool_use_.find(std::string(tool_use_id));
    if (it == by_tool_use_.end()) return;
    auto r = it->second.rec.lock();
    auto h = it->second.h.lock();
    if (!r || !h) return;
    if (r->status != "approved" && r->status != "consumed") {
      if (r->status == "expired") SetExpiryOutcomeLocked(r, verified ? "ran" : "ran_unverified");
      if (verified) {
        ctr_.executed_after_refusal++;
        if (r->req.mode == Mode::kHold && !h->id.empty() && !h->abandoned) {
          h->abandoned = true;
          ctr_.hold_wait_abandoned++;
          Note(ev, "APPROVAL_HOLD_ABANDONED", *r);
        }
        if (r->status == "pending") {
          if (r->deciding) r->executed_while_deciding = true;
          else CloseLocked(r, "cancelled", "executed_unapproved", ev);
        }
      } else {
        ctr_.executed_after_refusal_unverified++;
      }
    } else if (verified) {
      h->executed = true;
      if (grant_key != r->grant_key) ctr_.executed_input_mismatch++;
    }
  }
  Raise(ev);
}

}  // namespace tovra::approval
