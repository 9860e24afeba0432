// The park: proxy tool calls held back for at most the park wait until a hook
// frame, their tool result, their timer or the shutdown flush says whose they
// are. Each door takes the call out under the router's lock, so whoever
// comes later finds nothing and every parked call leaves exactly once.
#include <exception>

#include "internal/daemon/package_tables.h"
#include "internal/daemon/subagent_route.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/unisession/session_ids.h"

namespace tovra::daemon {
namespace {

const auto& R() { return InitPackageTables().drops.subagent_route; }

}  // namespace

std::string SubagentRouter::MappedChildLocked(const std::string& key) const {
  auto it = tool_uses_.find(key);
  return it == tool_uses_.end() ? std::string() : it->second;
}

std::pair<std::string, ParkOutcome> SubagentRouter::RouteOrPark(std::string_view parent,
                                                                std::string_view tool_use_id,
                                                                const std::shared_ptr<ParkedToolCall>& call,
                                                                std::function<void()> expiry) {
  const std::string key = RouterKey(parent, tool_use_id);
  std::lock_guard l(mu_);
  if (auto it = tool_uses_.find(key); it != tool_uses_.end()) return {it->second, ParkOutcome::kRouted};
  if (hook_tool_uses_.contains(key)) return {"", ParkOutcome::kParentOwn};
  if (park_closed_) return {"", ParkOutcome::kClosed};
  if (parked_.contains(key)) return {"", ParkOutcome::kDuplicate};
  if (parked_.size() >= park_max_) return {"", ParkOutcome::kFull};
  call->timer = timers_->After(park_wait_, std::move(expiry));
  parked_.emplace(key, call);
  return {"", ParkOutcome::kParked};
}

std::optional<ReleasedToolCall> SubagentRouter::TakeParkedLocked(const std::string& key) {
  auto it = parked_.find(key);
  if (it == parked_.end()) return std::nullopt;
  std::shared_ptr<ParkedToolCall> pc = std::move(it->second);
  parked_.erase(it);
  if (pc->timer) pc->timer->Stop();
  return ReleasedToolCall{std::move(pc), MappedChildLocked(key)};
}

std::optional<ReleasedToolCall> SubagentRouter::TakeParked(const std::string& key) {
  std::lock_guard l(mu_);
  return TakeParkedLocked(key);
}

std::optional<std::string> SubagentRouter::TakeParkedIfSame(const std::string& key, const ParkedToolCall* call) {
  std::lock_guard l(mu_);
  auto it = parked_.find(key);
  if (it == parked_.end() || it->second.get() != call) return std::nullopt;
  parked_.erase(it);
  return MappedChildLocked(key);
}

std::vector<ReleasedToolCall> SubagentRouter::CloseParked() {
  std::lock_guard l(mu_);
  park_closed_ = true;
  std::vector<ReleasedToolCall> out;
  out.reserve(parked_.size());
  for (auto& [key, pc] : parked_) {
    if (pc->timer) pc->timer->Stop();
    out.push_back({std::move(pc), MappedChildLocked(key)});
  }
  parked_.clear();
  return out;
}

std::size_t SubagentRouter::ParkedCount() const {
  std::lock_guard l(mu_);
  return parked_.size();
}

std::optional<std::string> SubagentRouting::ProxyToolCallParkParent(const ProxyToolCall& call) {
  if (!call.from_response || call.process_pid <= 0 || call.event_id.empty()) return std::nullopt;
  std::optional<std::string> parent = TrackedSessionID(call.process_pid);
  if (!parent || !router_->HookAttributed(call.process_pid, *parent)) return std::nullopt;
  return parent;
}

void SubagentRouting::EnqueueProxyToolCall(const ProxyToolCall& call, cloud::TovraEvent row) {
  if (std::optional<std::string> parent = ProxyToolCallParkParent(call)) {
    auto pc = std::make_shared<ParkedToolCall>();
    pc->row = row;
    pc->tool = call.tool_name;
    const std::string key = RouterKey(*parent, call.event_id);
    std::weak_ptr<SubagentRouting> weak = weak_from_this();
    std::weak_ptr<ParkedToolCall> weak_pc = pc;
    auto [child, outcome] = router_->RouteOrPark(*parent, call.event_id, pc, [weak, key, weak_pc] {
      auto self = weak.lock();
      auto p = weak_pc.lock();
      if (self && p) self->ExpireParkedToolCall(key, p);
    });
    switch (outcome) {
      case ParkOutcome::kRouted:
        row.session_id = unisession::CloudSessionUUID(child);
        drops::Record(R().proxy_tool_call_routed, call.tool_name);
        Send(std::move(row));
        return;
      case ParkOutcome::kParentOwn:
        Send(std::move(row));
        return;
      case ParkOutcome::kParked:
        drops::Record(R().proxy_tool_call_parked, call.tool_name);
        return;
      case ParkOutcome::kFull:
        drops::Record(R().proxy_tool_call_park_full, call.tool_name);
        break;
      case ParkOutcome::kClosed:
        drops::Record(R().proxy_tool_call_park_closed, call.tool_name);
        break;
      case ParkOutcome::kDuplicate:
        drops::Record(R().proxy_tool_call_park_duplicate, call.tool_name);
        break;
    }
    Send(std::move(row));
    return;
  }
  if (std::optional<std::string> session = ProxyToolCallSubagentSession(call)) row.session_id = *session;
  Send(std::move(row));
}

void SubagentRouting::ExpireParkedToolCall(const std::string& key, const std::shared_ptr<ParkedToolCall>& call) {
  try {
    if (std::optional<std::string> child = router_->TakeParkedIfSame(key, call.get())) {
      FileReleasedToolCall(*call, *child, R().proxy_tool_call_park_timeout, true);
    }
  } catch (const std::exception& e) {
    drops::Record(R().proxy_tool_call_release_panic, call->tool);
    log::Error("subagent park: releasing a timed-out tool call panicked: {}", e.what());
  } catch (...) {
    drops::Record(R().proxy_tool_call_release_panic, call->tool);
    log::Error("subagent park: releasing a timed-out tool call panicked: {}", "unknown failure");
  }
}

void SubagentRouting::ReleaseParkedToolCallForResult(const ProxyToolCall& result) {
  if (result.process_pid <= 0 || result.event_id.empty()) return;
  std::optional<std::string> parent = TrackedSessionID(result.process_pid);
  if (!parent) return;
  if (std::optional<ReleasedToolCall> r = router_->TakeParked(RouterKey(*parent, result.event_id))) {
    FileReleasedToolCall(*r->pc, r->child, R().proxy_tool_call_parked_released_by_result, false);
  }
}

void SubagentRouting::FileReleasedToolCall(const ParkedToolCall& call, std::string_view child,
                                           const drops::Reason& reason, bool through_queue) {
  cloud::TovraEvent row = call.row;
  if (!child.empty()) {
    row.session_id = unisession::CloudSessionUUID(child);
    drops::Record(R().proxy_tool_call_routed, call.tool);
    drops::Record(R().proxy_tool_call_parked_then_routed, call.tool);
  } else {
    drops::Record(reason, call.tool);
  }
  if (through_queue && deps_.offer_job) {
    std::weak_ptr<SubagentRouting> weak = weak_from_this();
    auto job_row = std::make_shared<cloud::TovraEvent>(row);
    if (deps_.offer_job([weak, job_row] {
          if (auto self = weak.lock()) self->Send(std::move(*job_row));
        })) {
      return;
    }
    drops::Record(R().proxy_tool_call_released_inline, call.tool);
  }
  Send(std::move(row));
}

void SubagentRouting::FlushParked() {
  for (ReleasedToolCall& r : router_->CloseParked()) {
    FileReleasedToolCall(*r.pc, r.child, R().proxy_tool_call_park_flushed_at_shutdown, false);
  }
}

}  // namespace tovra::daemon
