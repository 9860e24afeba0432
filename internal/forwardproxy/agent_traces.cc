#include "internal/forwardproxy/agent_traces.h"

namespace tovra::forwardproxy {

std::optional<intercept::TraceContext> AgentTraces::Assign(std::string_view agent_id) {
  if (!agent_id.empty()) {
    std::lock_guard lock(mu_);
    if (intercept::TraceContext* t = agent_traces_.Get(std::string(agent_id))) return *t;
  }
  std::optional<intercept::TraceContext> t = intercept::NewTraceContext();
  if (!t || agent_id.empty()) return t;
  std::lock_guard lock(mu_);
  agent_traces_.Put(std::string(agent_id), *t);
  trace_owner_.Put(t->trace_id, std::string(agent_id));
  return t;
}

AgentTraces::Parent AgentTraces::ResolveParentFromTrace(std::string_view header_value) {
  Parent p;
  p.trace = intercept::ParseTraceHeader(header_value);
  if (!p.trace) return p;
  std::lock_guard lock(mu_);
  if (std::string* owner = trace_owner_.Get(p.trace->trace_id)) p.agent_id = *owner;
  return p;
}

void AgentTraces::MapTrace(std::string_view trace_id, std::string_view agent_id) {
  if (trace_id.empty() || agent_id.empty()) return;
  std::lock_guard lock(mu_);
  trace_owner_.Put(std::string(trace_id), std::string(agent_id));
}

std::pair<std::size_t, std::size_t> AgentTraces::Sizes() const {
  std::lock_guard lock(mu_);
  return {agent_traces_.size(), trace_owner_.size()};
}

}  // namespace tovra::forwardproxy
