// The broker's background work: timers on the clock, the expiry sweep, the
// retention of closed requests, the write-behind queue to approvals.db, the
// start-up sweep and the shutdown.
#include <algorithm>

#include <fmt/format.h>

#include "internal/approval/broker.h"
#include "internal/approval/broker_state.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;

// How often the ticker looks at a clock that it cannot sleep on (a test's,
// which moves only when told): the granularity of every timer there. On the
// system clock the ticker sleeps until the next timer or sweep is due.
constexpr auto kTick = 5ms;
// The longest sleep of the ticker with nothing due.
constexpr auto kIdleWake = 1h;

}  // namespace

std::string_view OpKindName(int kind) {
  switch (kind) {
    case 1: return "insert";
    case 2: return "decide";
    case 3: return "transition";
    case 4: return "expiry_outcome";
    default: return "unknown";
  }
}

std::string ClampArgs(std::string_view tool_input) {
  const bool valid = !tool_input.empty() && json::Parse(tool_input).has_value();
  if (valid && tool_input.size() <= 65536) return std::string(tool_input);
  return fmt::format(R"({{"original_bytes":{},"tovra_truncated":true,"valid_json":{}}})", tool_input.size(),
                     valid ? "true" : "false");
}

// ---- timers ----

uint64_t Broker::ArmTimer(std::chrono::nanoseconds after, TimerFn fn) {
  const auto at = Now().mono + after;
  std::lock_guard lock(tmu_);
  const uint64_t id = next_timer_++;
  const bool earliest = timers_.empty() || at < timers_.begin()->first;
  timers_.emplace(at, std::make_pair(id, std::move(fn)));
  timer_at_.emplace(id, at);
  if (earliest) WakeTickerLocked();
  return id;
}

void Broker::StopTimer(uint64_t& id) {
  if (id == 0) return;
  std::lock_guard lock(tmu_);
  if (auto it = timer_at_.find(id); it != timer_at_.end()) {
    auto [lo, hi] = timers_.equal_range(it->second);
    for (auto t = lo; t != hi; ++t) {
      if (t->second.first == id) {
        timers_.erase(t);
        break;
      }
    }
    timer_at_.erase(it);
  }
  id = 0;
}

void Broker::WakeTickerLocked() {
  timers_changed_ = true;
  tcv_.notify_all();
}

std::chrono::steady_clock::time_point Broker::TickerWakeLocked() {
  const auto real_now = std::chrono::steady_clock::now();
  if (clk_ != &clock::System()) return real_now + kTick;
  auto wake = real_now + kIdleWake;
  if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
  if (next_sweep_ != std::chrono::steady_clock::time_point{}) wake = std::min(wake, next_sweep_);
  return wake;
}

void Broker::RunDue() {
  std::lock_guard fire(fire_mu_);
  for (;;) {
    const auto now = Now().mono;
    uint64_t id = 0;
    TimerFn fn;
    bool sweep = false;
    {
      std::lock_guard lock(tmu_);
      if (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = timers_.begin();
        id = it->second.first;
        fn = std::move(it->second.second);
        timers_.erase(it);
        timer_at_.erase(id);
      } else if (next_sweep_ != std::chrono::steady_clock::time_point{} && next_sweep_ <= now) {
        sweep = true;
        next_sweep_ = now + cfg_.sweep_interval;
      } else {
        return;
      }
    }
    if (sweep) ExpireDue();
    else fn(id);
  }
}

// ---- expiry and retention ----

void Broker::FinaliseExpiryOutcome(const std::shared_ptr<Record>& r, uint64_t timer_id) {
  std::lock_guard lock(mu_);
  if (stopped_ || !recs_.contains(r->id) || r->expiry_timer != timer_id) return;
  r->expiry_timer = 0;
  if (r->status == "expired" && r->expired_then.empty()) {
    SetExpiryOutcomeLocked(r, r->expiry_delivered ? "no_execution_observed" : "unknown");
  }
}

void Broker::SetExpiryOutcomeLocked(const std::shared_ptr<Record>& r, std::string_view label) {
  if (r->status != "expired" || r->req.mode != Mode::kHold) return;
  if (ExpiryOutcomeRank(label) <= ExpiryOutcomeRank(r->expired_then)) return;
  if (!r->expired_then.empty()) ctr_.expired_then_upgraded_late++;
  r->expired_then = std::string(label);
  if (r->dropped) return;
  PersistOp op;
  op.kind = 4;
  op.rec = r;
  op.exp_value = r->expired_then;
  (void)EnqueueLocked(std::move(op));
}

bool Broker::HasRunningWindowLocked(const Record& r) const {
  if (r.expiry_timer != 0) return true;
  return std::any_of(r.holds.begin(), r.holds.end(), [](const auto& h) { return h->post_timer != 0; });
}

void Broker::ForgetLocked(const std::shared_ptr<Record>& r) {
  StopTimer(r->expiry_timer);
  if (r->status == "expired") {
    if (r->expired_then == "ran") ctr_.expired_then_ran++;
    else if (r->expired_then == "ran_unverified") ctr_.expired_then_ran_unverified++;
    else if (r->expired_then == "no_execution_observed") ctr_.expired_then_no_execution_observed++;
    else if (r->expired_then == "unknown") ctr_.expired_then_unknown++;
  }
  for (const auto& h : r->holds) {
    StopTimer(h->post_timer);
    StopTimer(h->waiter_timer);
    if (!h->id.empty()) {
      if (auto it = by_hold_.find(h->id); it != by_hold_.end() && it->second == r) by_hold_.erase(it);
    }
    if (!h->tool_use_id.empty()) {
      if (auto it = by_tool_use_.find(h->tool_use_id); it != by_tool_use_.end() && it->second.rec.lock() == r) {
        by_tool_use_.erase(it);
      }
    }
  }
  if (auto it = pending_.find(r->dedup); it != pending_.end() && it->second == r) pending_.erase(it);
  if (r->closed_at) {
    --closed_count_;
    closed_bytes_ -= r->req.digest_input.tool_input.size();
  }
  if (r->status == "pending") --pending_count_;
  recs_.erase(r->id);
}

// A hook that holds and drops calls in a loop must not grow memory without
// bound: past the count or byte cap, the oldest closed request without a
// running window leaves first.
void Broker::EnforceRetentionLocked() {
  if (closed_count_ < cfg_.retain_closed_max && closed_bytes_ <= cfg_.retain_closed_bytes) return;
  std::vector<std::shared_ptr<Record>> candidates;
  for (const auto& [_, r] : recs_)
    if (r->closed_at && !HasRunningWindowLocked(*r)) candidates.push_back(r);
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return *a->closed_at < *b->closed_at; });
  for (const auto& r : candidates) {
    if (closed_count_ < cfg_.retain_closed_max && closed_bytes_ <= cfg_.retain_closed_bytes) break;
    ctr_.closed_evicted++;
    ForgetLocked(r);
  }
}

void Broker::ExpireDue() {
  const clock::Time now = Now();
  Events ev;
  {
    std::lock_guard lock(mu_);
    for (auto it = grants_.begin(); it != grants_.end();) {
      if (!(now.wall < it->second.expires)) {
        if (auto r = recs_.find(it->second.row_id); r != recs_.end()) MarkClosedLocked(*r->second, now.wall);
        it = grants_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::shared_ptr<Record>> all;
    all.reserve(recs_.size());
    for (const auto& [_, r] : recs_) all.push_back(r);
    for (const auto& r : all) {
      if (r->deciding) continue;
      const bool hold = r->req.mode == Mode::kHold;
      if (hold && r->status == "pending" && now.wall - r->created_at >= cfg_.attach_grace && !r->holds.empty() &&
          std::none_of(r->holds.begin(), r->holds.end(), [](const auto& h) { return h->w != nullptr; })) {
        ctr_.hold_undelivered++;
        CloseLocked(r, "cancelled", "waiter_gone", ev);
      } else if (r->status == "pending" && !(now.wall < r->expires_at)) {
        CloseLocked(r, "expired", "", ev);
      } else if (hold && r->status == "approved" && !(now.wall < r->expires_at)) {
        for (const auto& h : r->holds) h->done = true;
        CloseLocked(r, "cancelled", "waiter_gone", ev);
      } else if (r->closed_at && now.wall - *r->closed_at > cfg_.retain_closed && !HasRunningWindowLocked(*r)) {
        ForgetLocked(r);
      }
    }
    EnforceRetentionLocked();
  }
  Raise(ev);
}

// ---- write-behind queue ----

void Broker::ReportLoss(std::string_view kind, std::string_view op, const std::optional<Error>& err) {
  if (cfg_.on_persist_loss) cfg_.on_persist_loss(kind, op, err);
}

bool Broker::EnqueueLocked(PersistOp op) {
  if (!cfg_.store) return true;
  {
    std::lock_guard lock(qmu_);
    if (!drain_ended_ && queue_.size() < static_cast<std::size_t>(cfg_.write_behind_cap)) {
      queue_.push_back(std::move(op));
      enqueued_++;
      qcv_.notify_one();
      return true;
    }
  }
  // A full queue, or a write queued after the drain's final flush: either
  // way it is lost, and said so.
  ctr_.persist_dropped++;
  ReportLoss("dropped", OpKindName(op.kind), std::nullopt);
  return false;
}

void Broker::EnqueueInsertLocked(const std::shared_ptr<Record>& r) {
  if (!cfg_.store) {
    r->persisted->Close(std::nullopt);
    return;
  }
  PersistOp op;
  op.kind = 1;
  op.rec = r;
  HeldRow& row = op.row;
  row.ID = r->id;
  if (r->req.mode == Mode::kHold) {
    for (const auto& h : r->holds) {
      if (auto it = by_hold_.find(h->key); it != by_hold_.end() && it->second == r) {
        row.HoldID = h->key;
        break;
      }
    }
  }
  const DigestInput& di = r->req.digest_input;
  row.Session = di.session;
  row.Harness = di.harness;
  row.Tool = di.tool;
  row.ArgumentsJSON = ClampArgs(di.tool_input);
  row.ConsoleUser = di.console_user;
  row.PermissionMode = r->req.permission_mode;
  row.RuleID = di.rule_id;
  row.MatchClass = r->req.match_class;
  row.PolicyHash = di.policy_hash;
  row.Cwd = di.cwd;
  row.Digest = r->digest;
  row.GrantKey = r->grant_key;
  row.DedupKey = r->dedup + "#" + r->id;
  row.Nonce = r->nonce;
  row.Challenge = crypto::HexEncode(r->challenge);
  row.CreatedAt = r->created_at;
  row.ExpiresAt = r->expires_at;
  if (!EnqueueLocked(std::move(op))) {
    r->dropped = true;
    r->persisted->Close(Error("write-behind queue full; insert dropped"));
  }
}

void Broker::EnqueueDecideLocked(const std::shared_ptr<Record>& r, std::string_view status, std::string_view proof,
                                 std::string_view reason) {
  if (r->dropped) return;
  PersistOp op;
  op.kind = 2;
  op.rec = r;
  op.dec = HeldDecision{r->id,
                        r->digest,
                        std::string(status),
                        r->decided_by,
                        r->method,
                        std::string(proof),
                        r->guidance ? r->guidance->text : "",
                        r->guidance ? r->guidance->by : "",
                        r->decided_at,
                        std::string(reason)};
  (void)EnqueueLocked(std::move(op));
}

void Broker::EnqueueTransitionLocked(const std::shared_ptr<Record>& r, std::vector<std::string> from,
                                     std::string_view to, std::string_view reason) {
  if (r->dropped) return;
  PersistOp op;
  op.kind = 3;
  op.rec = r;
  op.tr = HeldTransition{r->id, r->digest, std::move(from), std::string(to), std::string(reason), Now().wall};
  (void)EnqueueLocked(std::move(op));
}

void Broker::Apply(PersistOp& op) {
  DB& db = *cfg_.store;
  if (op.kind == 1) {
    auto st = db.InsertHeld(op.row);
    if (!st) {
      ctr_.persist_failed++;
      ReportLoss("failed", "insert", st.error());
      op.rec->persisted->Close(st.error());
    } else {
      op.rec->persisted->Close(std::nullopt);
    }
    return;
  }
  {
    std::lock_guard lock(op.rec->persisted->mu);
    if (op.rec->persisted->err) return;  // the row never made it: later writes have nothing to change
  }
  Result<bool> r = op.kind == 2   ? db.DecideHeld(op.dec)
                   : op.kind == 3 ? db.TransitionHeld(op.tr)
                                  : db.SetExpiryOutcome(op.rec->id, op.rec->digest, op.exp_value);
  if (!r) {
    ctr_.persist_failed++;
    ReportLoss("failed", OpKindName(op.kind), r.error());
  } else if (!*r) {
    ctr_.persist_diverged++;
    ReportLoss("diverged", OpKindName(op.kind), std::nullopt);
  }
}

void Broker::DrainLoop() {
  for (;;) {
    std::deque<PersistOp> batch;
    bool stop = false;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [this] { return !queue_.empty() || drain_stop_; });
      batch.swap(queue_);
      stop = drain_stop_ && batch.empty();
      if (stop) drain_ended_ = true;
    }
    if (stop) break;
    for (PersistOp& op : batch) {
      Apply(op);
      applied_++;
    }
  }
  {
    std::lock_guard lock(done_mu_);
    drain_done_ = true;
  }
  done_cv_.notify_all();
}

// ---- life cycle ----

void Broker::Start(const task::Context& ctx) {
  std::call_once(start_once_, [&] {
    {
      std::lock_guard lock(qmu_);
      drain_started_ = true;
    }
    {
      std::lock_guard lock(tmu_);
      next_sweep_ = Now().mono + cfg_.sweep_interval;
    }
    drain_ = std::jthread([this] { DrainLoop(); });
    task::Context c = ctx;
    ticker_ = std::jthread([this, c](std::stop_token st) {
      // The daemon's end wakes the ticker as its own stop does.
      std::stop_callback on_done(c.stop_token(), [this] {
        std::lock_guard lock(tmu_);
        WakeTickerLocked();
      });
      while (!st.stop_requested() && !c.Done()) {
        RunDue();
        std::unique_lock lock(tmu_);
        tcv_.wait_until(lock, st, TickerWakeLocked(), [this] { return timers_changed_; });
        timers_changed_ = false;
      }
    });
  });
}

Result<std::vector<std::string>> Broker::StartupSweep() {
  if (!cfg_.store) return std::vector<std::string>{};
  auto ids = cfg_.store->CancelOrphanedHolds(Now().wall);
  if (!ids) return Fail(ids.error());
  ctr_.cancelled[3] += static_cast<int64_t>(ids->size());
  Events ev;
  for (const std::string& id : *ids) ev.push_back(Event{"APPROVAL_RESOLVED", id, "cancelled", "daemon_restart"});
  Raise(ev);
  return ids;
}

Status Broker::Shutdown(const task::Context& ctx) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    std::vector<std::shared_ptr<Record>> all;
    for (const auto& [_, r] : recs_) all.push_back(r);
    for (const auto& r : all) {
      if (r->status == "pending" || (r->status == "approved" && r->req.mode == Mode::kHold)) {
        CloseLocked(r, "cancelled", "daemon_stopping", ev);
      }
      StopTimer(r->expiry_timer);
      for (const auto& h : r->holds) {
        StopTimer(h->post_timer);
        StopTimer(h->waiter_timer);
      }
    }
  }
  Raise(ev);
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  bool started;
  {
    std::lock_guard lock(qmu_);
    started = drain_started_;
    drain_stop_ = true;
    if (!started) drain_ended_ = true;
  }
  qcv_.notify_all();
  if (!started) return {};
  std::unique_lock lock(done_mu_);
  while (!drain_done_) {
    if (ctx.Done()) return Fail(*ctx.Err());
    done_cv_.wait_for(lock, 10ms);
  }
  return {};
}

}  // namespace tovra::approval
