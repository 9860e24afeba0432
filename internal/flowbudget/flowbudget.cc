#include "internal/flowbudget/flowbudget.h"

namespace tovra::flowbudget {

Result<std::shared_ptr<FlowHandle>> Budget::TryAcquire(std::string id, std::string host, std::int64_t pid) {
  int used = slots_used_.load();
  do {
    if (used >= cfg_.max_flows) {
      m_.rejected_overload.fetch_add(1);
      return Fail(Error(kErrBudgetExhausted));
    }
  } while (!slots_used_.compare_exchange_weak(used, used + 1));
  std::shared_ptr<FlowHandle> h(new FlowHandle(this, id, std::move(host), pid, clock_.Now()));
  {
    std::lock_guard lock(mu_);
    flows_[std::move(id)] = h;
  }
  m_.active_flows.fetch_add(1);
  return h;
}

std::chrono::steady_clock::time_point FlowHandle::Deadline() const {
  return start_.mono + budget_->cfg_.max_lifetime;
}

std::chrono::steady_clock::time_point FlowHandle::FirstByteDeadline() const {
  return start_.mono + budget_->cfg_.first_byte_timeout;
}

void FlowHandle::SetState(std::string_view state) {
  std::lock_guard lock(budget_->mu_);
  state_ = std::string(state);
}

void FlowHandle::Release(bool success) {
  if (released_.exchange(true)) return;
  Budget& b = *budget_;
  b.slots_used_.fetch_sub(1);
  {
    std::lock_guard lock(b.mu_);
    // Only this flow's own entry: a later flow under the same id stays.
    if (auto it = b.flows_.find(id_); it != b.flows_.end() && it->second.get() == this) b.flows_.erase(it);
  }
  b.m_.active_flows.fetch_sub(1);
  (success ? b.m_.completed_success : b.m_.completed_error).fetch_add(1);
}

void Budget::RecordTunnelClose(std::string_view reason) {
  if (reason == "client_closed") {
    m_.client_closed.fetch_add(1);
  } else if (reason == "idle_reap_alive") {
    m_.reap_idle_alive.fetch_add(1);
  } else if (reason == "idle_reap_pid_dead") {
    m_.reap_pid_dead.fetch_add(1);
  } else if (reason == "idle_reap_hygiene_cap") {
    m_.reap_hygiene_cap.fetch_add(1);
  } else if (reason == "mid_request_timeout") {
    m_.reap_mid_request.fetch_add(1);
  }
}

Snapshot Budget::GetSnapshot() const {
  return Snapshot{m_.active_flows.load(),    m_.rejected_overload.load(), m_.completed_success.load(),
                  m_.completed_error.load(), m_.reap_idle_alive.load(),   m_.reap_pid_dead.load(),
                  m_.reap_hygiene_cap.load(), m_.reap_mid_request.load(), m_.client_closed.load()};
}

std::vector<FlowInfo> Budget::ActiveFlows() {
  const clock::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  std::vector<FlowInfo> out;
  out.reserve(flows_.size());
  for (const auto& [id, h] : flows_) {
    FlowInfo f;
    f.id = id;
    f.host = h->host_;
    f.pid = h->pid_;
    f.state = h->state_;
    f.started_at = h->start_.wall;
    f.age_sec = std::chrono::duration<double>(now.mono - h->start_.mono).count();
    f.stuck = f.age_sec > 30.0 && f.state != "copying";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tovra::flowbudget
