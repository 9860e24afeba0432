#include "internal/daemon/subagent_route.h"

#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/validate.h"
#include "internal/hooklog/hooklog.h"
#include "internal/log/log.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/cut.h"
#include "internal/unisession/session_ids.h"

namespace tovra::daemon {
namespace {

const auto& R() { return InitPackageTables().drops.subagent_route; }

constexpr std::string_view kClaudeCode = "claude-code";

}  // namespace

std::string RouterKey(std::string_view parent, std::string_view second) {
  std::string k;
  k.reserve(parent.size() + 1 + second.size());
  k.append(parent);
  k.push_back('\0');
  k.append(second);
  return k;
}

std::string SubagentChildLocalID(std::string_view parent, std::string_view agent_id) {
  std::string id(parent);
  id += "#agent:";
  id += agent_id;
  return id;
}

std::string HarnessAgentLabel(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(text);
    if (r.valid) valid.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  if (valid.size() <= kMaxHarnessAgentLabel) return valid;
  valid.resize(textutil::CutIndex(valid, kMaxHarnessAgentLabel - 3));
  valid += "\u2026";
  return valid;
}

bool MintsChild(std::string_view tool_name) {
  if (tool_name == "agent:Lifecycle:SubagentStart") return true;
  return !hooklistener::IsNarrativeToolName(tool_name);
}

bool IsSubagentDispatchTool(std::string_view tool_name) { return tool_name == "Agent" || tool_name == "Task"; }

SubagentRouter::SubagentRouter(std::function<RouteTime()> now, std::shared_ptr<ParkTimers> timers,
                               std::chrono::nanoseconds park_wait, std::size_t park_max)
    : park_wait_(park_wait), park_max_(park_max), now_(std::move(now)), timers_(std::move(timers)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!timers_) timers_ = std::make_shared<ThreadParkTimers>();
}

std::pair<std::string, bool> SubagentRouter::ChildFor(std::string_view parent, std::string_view agent_id) {
  std::string key = RouterKey(parent, agent_id);
  std::lock_guard l(mu_);
  if (auto it = children_.find(key); it != children_.end()) return {it->second.local_id, false};
  if (child_fifo_.size() >= kMaxSubagentChildren) {
    children_.erase(child_fifo_.front());
    child_fifo_.pop_front();
    drops::Record(R().evicted_child, "");
  }
  std::string id = SubagentChildLocalID(parent, agent_id);
  children_.emplace(key, Child{id, false});
  child_fifo_.push_back(std::move(key));
  return {id, true};
}

std::optional<std::string> SubagentRouter::ExistingChild(std::string_view parent, std::string_view agent_id) {
  std::lock_guard l(mu_);
  auto it = children_.find(RouterKey(parent, agent_id));
  if (it == children_.end()) return std::nullopt;
  return it->second.local_id;
}

bool SubagentRouter::ClaimSpawn(std::string_view parent, std::string_view agent_id) {
  std::lock_guard l(mu_);
  auto it = children_.find(RouterKey(parent, agent_id));
  if (it == children_.end() || it->second.spawned) return false;
  it->second.spawned = true;
  return true;
}

void SubagentRouter::NoteToolUseLocked(const std::string& key, std::string_view child) {
  if (auto it = tool_uses_.find(key); it != tool_uses_.end()) {
    it->second = std::string(child);
    return;
  }
  if (tool_fifo_.size() >= kMaxToolUses) {
    tool_uses_.erase(tool_fifo_.front());
    tool_fifo_.pop_front();
    drops::Record(R().evicted_tool_use, "");
  }
  tool_uses_.emplace(key, std::string(child));
  tool_fifo_.push_back(key);
}

void SubagentRouter::NoteHookToolUseLocked(const std::string& key) {
  if (hook_tool_uses_.contains(key)) return;
  if (hook_tool_fifo_.size() >= kMaxToolUses) {
    hook_tool_uses_.erase(hook_tool_fifo_.front());
    hook_tool_fifo_.pop_front();
    drops::Record(R().hook_tool_use_evicted, "");
  }
  hook_tool_uses_.insert(key);
  hook_tool_fifo_.push_back(key);
}

std::optional<ReleasedToolCall> SubagentRouter::RecordHookToolUse(std::string_view parent,
                                                                  std::string_view tool_use_id,
                                                                  std::string_view child) {
  if (tool_use_id.empty()) return std::nullopt;
  if (tool_use_id.size() > kMaxToolUseID) {
    drops::Record(R().tool_use_id_too_long_not_noted, "");
    return std::nullopt;
  }
  const std::string key = RouterKey(parent, tool_use_id);
  std::lock_guard l(mu_);
  if (!child.empty()) NoteToolUseLocked(key, child);
  NoteHookToolUseLocked(key);
  return TakeParkedLocked(key);
}

std::optional<std::string> SubagentRouter::ChildForToolUse(std::string_view parent, std::string_view tool_use_id) {
  if (tool_use_id.empty()) return std::nullopt;
  std::lock_guard l(mu_);
  auto it = tool_uses_.find(RouterKey(parent, tool_use_id));
  if (it == tool_uses_.end()) return std::nullopt;
  return it->second;
}

template <class K>
void SubagentRouter::EvictStalest(Marks<K>& m) {
  if (m.empty()) return;
  auto oldest = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  m.erase(oldest);
}

template <class K>
void SubagentRouter::MarkIn(Marks<K>& m, const K& key, RouteTime t, std::size_t limit, const drops::Reason& reason) {
  if (!m.contains(key) && m.size() >= limit) {
    EvictStalest(m);
    drops::Record(reason, "");
  }
  m[key] = t;
}

void SubagentRouter::MarkAgentAware(std::int64_t pid, std::string_view parent) {
  std::lock_guard l(mu_);
  if (!parent.empty()) {
    MarkIn(hook_sessions_, std::string(parent), now_(), kMaxRouteMarks, R().evicted_agent_aware_mark);
  } else if (pid > 0) {
    MarkIn(pending_pids_, pid, now_(), kMaxRouteMarks, R().evicted_agent_aware_mark);
  }
}

void SubagentRouter::RefreshIfAgentAware(std::string_view parent) {
  if (parent.empty()) return;
  std::lock_guard l(mu_);
  auto it = hook_sessions_.find(std::string(parent));
  if (it == hook_sessions_.end()) return;
  const RouteTime now = now_();
  if (now - it->second <= kSessionMarkValid) it->second = now;
}

void SubagentRouter::MarkHookFrame(std::int64_t pid, std::string_view parent) {
  std::lock_guard l(mu_);
  if (!parent.empty()) {
    MarkIn(hook_frame_sessions_, std::string(parent), now_(), kMaxRouteMarks, R().evicted_hook_frame_mark);
  } else if (pid > 0) {
    MarkIn(hook_frame_pids_, pid, now_(), kMaxRouteMarks, R().evicted_hook_frame_mark);
  }
}

bool SubagentRouter::HookIntegrated(std::int64_t pid, std::string_view session) {
  std::lock_guard l(mu_);
  const RouteTime now = now_();
  if (!session.empty()) {
    if (auto it = hook_frame_sessions_.find(std::string(session));
        it != hook_frame_sessions_.end() && now - it->second <= kSessionMarkValid) {
      return true;
    }
  }
  if (pid > 0) {
    if (auto it = hook_frame_pids_.find(pid); it != hook_frame_pids_.end() && now - it->second <= kPIDMarkValid) {
      return true;
    }
  }
  return false;
}

void SubagentRouter::MarkAgentIDBinary(std::string_view path) {
  if (path.empty()) return;
  std::lock_guard l(mu_);
  MarkIn(agent_id_binaries_, std::string(path), now_(), kMaxAgentIDBinaries, R().evicted_agent_id_binary);
}

bool SubagentRouter::AgentIDBinary(std::string_view path) {
  if (path.empty()) return false;
  std::lock_guard l(mu_);
  auto it = agent_id_binaries_.find(std::string(path));
  return it != agent_id_binaries_.end() && now_() - it->second <= kSessionMarkValid;
}

bool SubagentRouter::HookAttributed(std::int64_t pid, std::string_view session) {
  std::lock_guard l(mu_);
  const RouteTime now = now_();
  if (!session.empty()) {
    if (auto it = hook_sessions_.find(std::string(session)); it != hook_sessions_.end()) {
      if (now - it->second <= kSessionMarkValid) return true;
      hook_sessions_.erase(it);
    }
  }
  if (pid > 0) {
    if (auto it = pending_pids_.find(pid); it != pending_pids_.end()) {
      if (now - it->second <= kPIDMarkValid) return true;
      pending_pids_.erase(it);
    }
  }
  return false;
}

SubagentRouting::SubagentRouting(std::shared_ptr<SubagentRouter> router, SubagentRoutingDeps deps)
    : router_(std::move(router)), deps_(std::move(deps)) {}

std::optional<std::string> SubagentRouting::TrackedSessionID(std::int64_t pid) const {
  if (!deps_.tracked_session_id || pid <= 0) return std::nullopt;
  std::optional<std::string> id = deps_.tracked_session_id(pid);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

void SubagentRouting::Send(cloud::TovraEvent row) {
  if (deps_.enqueue) deps_.enqueue(std::move(row));
}

void SubagentRouting::RecordHookFrameToolUse(std::string_view parent, std::string_view tool_use_id,
                                             std::string_view child) {
  if (parent.empty()) return;
  if (std::optional<ReleasedToolCall> r = router_->RecordHookToolUse(parent, tool_use_id, child)) {
    FileReleasedToolCall(*r->pc, r->child, R().proxy_tool_call_parked_parent_own, true);
  }
}

namespace {

bool RoutesToChild(const hookwire::Event& f) {
  return !f.anchor_refuted && f.platform == kClaudeCode && !f.harness_agent_type.empty() &&
         f.harness_agent_id.size() <= kMaxHarnessAgentID;
}

}  // namespace

void SubagentRouting::MarkHookSubagentSignal(std::int64_t anchor_pid,
                                             const std::optional<hookadmit::TrackedSession>& sender,
                                             const hookwire::Event& frame) {
  if (anchor_pid <= 0 || frame.anchor_refuted) return;
  const std::string parent = sender ? sender->id : std::string();
  std::string child;
  // The frame's tool use is recorded on every way out, with the child found
  // below when there is one.
  struct OnExit {
    SubagentRouting* self;
    const std::string& parent;
    const hookwire::Event& frame;
    const std::string& child;
    ~OnExit() {
      if (!parent.empty() && !frame.tool_use_id.empty()) self->RecordHookFrameToolUse(parent, frame.tool_use_id, child);
    }
  } on_exit{this, parent, frame, child};

  if (frame.platform == kClaudeCode) router_->MarkHookFrame(anchor_pid, parent);
  if (frame.harness_agent_id.empty()) {
    if (IsSubagentDispatchTool(frame.tool_name)) router_->RefreshIfAgentAware(parent);
    return;
  }
  if (!RoutesToChild(frame)) return;
  router_->MarkAgentAware(anchor_pid, parent);
  if (parent.empty()) return;
  if (router_->ExistingChild(parent, frame.harness_agent_id) || MintsChild(frame.tool_name)) {
    auto [id, created] = router_->ChildFor(parent, frame.harness_agent_id);
    child = id;
    if (created && deps_.process_exe) {
      if (std::optional<std::string> exe = deps_.process_exe(anchor_pid)) router_->MarkAgentIDBinary(*exe);
    }
  }
}

std::string SubagentRouting::HookSubagentSession(const std::string& cloud_session_id,
                                                 const hooklistener::HookIntentEnvelope& env) {
  const hookwire::Event& f = env.evt;
  if (f.harness_agent_id.empty()) return cloud_session_id;
  const drops::Reason* kept = nullptr;
  if (f.anchor_refuted) {
    kept = &R().refuted_anchor_kept_on_parent;
  } else if (f.platform != kClaudeCode) {
    kept = &R().unmeasured_platform_kept_on_parent;
  } else if (f.harness_agent_type.empty()) {
    kept = &R().untyped_agent_kept_on_parent;
  } else if (f.harness_agent_id.size() > kMaxHarnessAgentID) {
    kept = &R().agent_id_too_long_kept_on_parent;
  }
  if (kept != nullptr) {
    drops::Record(*kept, f.tool_name);
    return cloud_session_id;
  }
  if (!env.sender || env.sender->id.empty()) {
    drops::Record(R().no_parent_session, f.tool_name);
    return cloud_session_id;
  }
  const std::string& parent = env.sender->id;
  if (MintsChild(f.tool_name)) {
    const std::string child = router_->ChildFor(parent, f.harness_agent_id).first;
    RecordHookFrameToolUse(parent, f.tool_use_id, child);
    if (router_->ClaimSpawn(parent, f.harness_agent_id)) {
      if (deps_.emit_subagent_spawn) {
        SubagentSpawnRecord s;
        s.timestamp = f.ts;
        s.parent_session_id = parent;
        s.child_session_id = child;
        s.depth = 1;
        s.process_pid = env.anchor_pid;
        s.agent_id = env.sender->agent_id;
        s.model = env.sender->model;
        s.harness_agent_id = f.harness_agent_id;
        s.harness_agent_type = f.harness_agent_type;
        deps_.emit_subagent_spawn(s, *env.sender);
      }
      drops::Record(R().spawned_from_hook, HarnessAgentLabel(f.harness_agent_type));
      log::Info("subagent: hook frame of agent {} ({}) opened child session {} under session {}",
                hooklog::LogSafe(f.harness_agent_id), hooklog::LogSafe(f.harness_agent_type), child, parent);
    }
    drops::Record(R().hook_routed, f.tool_name);
    return unisession::CloudSessionUUID(child);
  }
  if (std::optional<std::string> child = router_->ExistingChild(parent, f.harness_agent_id)) {
    drops::Record(R().hook_routed, f.tool_name);
    return unisession::CloudSessionUUID(*child);
  }
  drops::Record(R().lone_narrative_kept_on_parent, f.tool_name);
  return cloud_session_id;
}

std::optional<std::string> SubagentRouting::ProxyToolCallSubagentSession(const ProxyToolCall& call) {
  if (call.process_pid <= 0 || call.event_id.empty()) return std::nullopt;
  std::optional<std::string> parent = TrackedSessionID(call.process_pid);
  if (!parent) return std::nullopt;
  std::optional<std::string> child = router_->ChildForToolUse(*parent, call.event_id);
  if (!child) return std::nullopt;
  drops::Record(R().proxy_tool_call_routed, call.tool_name);
  return unisession::CloudSessionUUID(*child);
}

std::optional<std::string> SubagentRouting::LLMSubagentSession(const ProxyLLMEvent& ev) {
  if (ev.process_pid <= 0 || ev.direction != "request") return std::nullopt;
  std::optional<std::string> parent = TrackedSessionID(ev.process_pid);
  if (!parent) return std::nullopt;
  std::vector<std::string> ids = ev.tool_result_ids;
  if (ids.empty()) {
    for (const DecodedLLMEvent& d : ev.decoded) {
      if (d.kind == "tool_result" && !d.tool_id.empty()) ids.push_back(d.tool_id);
    }
  }
  std::optional<std::string> resolved;
  int unregistered = 0;
  for (const std::string& id : ids) {
    std::optional<std::string> child = router_->ChildForToolUse(*parent, id);
    if (!child) {
      ++unregistered;
      continue;
    }
    if (!resolved) {
      resolved = child;
    } else if (*child != *resolved) {
      if (ev.has_body) drops::Record(R().llm_request_ambiguous, "");
      return std::nullopt;
    }
  }
  if (!resolved) return std::nullopt;
  if (ev.has_body) {
    if (unregistered > 0) drops::Record(R().llm_request_routed_past_unregistered, "");
    drops::Record(R().llm_request_routed, "");
  } else {
    drops::Record(R().llm_tool_results_routed, "");
  }
  return unisession::CloudSessionUUID(*resolved);
}

bool SubagentRouting::DetectorSpawnSuperseded(const DetectorSpawn& spawn) {
  if (!spawn.harness_agent_id.empty()) return false;
  if (router_->HookAttributed(spawn.process_pid, spawn.parent_session_id)) {
    drops::Record(R().detector_spawn_superseded, "");
    return true;
  }
  if (router_->HookIntegrated(spawn.process_pid, spawn.parent_session_id)) {
    if (spawn.claude_code.Known() && spawn.claude_code.AtLeast(2, 1, 69)) {
      drops::Record(R().detector_spawn_yields_to_hooks_by_version, "");
      return true;
    }
    if (deps_.process_exe) {
      if (std::optional<std::string> exe = deps_.process_exe(spawn.process_pid); exe && router_->AgentIDBinary(*exe)) {
        drops::Record(R().detector_spawn_yields_to_hooks, "");
        return true;
      }
    }
  }
  drops::Record(R().detector_spawn_kept, "");
  return false;
}

}  // namespace tovra::daemon
