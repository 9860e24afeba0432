// The trace each agent's requests run in, and which agent owns a trace: the
// proxy writes an agent's trace into the responses it returns to that agent,
// so a request arriving with a trace that another agent owns names that
// agent as its parent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/intercept/trace_context.h"
#include "internal/lru/lru_map.h"

namespace tovra::forwardproxy {

class AgentTraces {
 public:
  // Agent ids and trace ids arrive with traffic: each map keeps this many,
  // the least recently used going first. An agent whose trace was evicted
  // gets a new one on its next request.
  static constexpr std::size_t kMaxKeys = 4096;

  // The agent's trace, created on first use; an empty agent id gets a new
  // trace that is not kept. nullopt only when no trace could be made.
  std::optional<intercept::TraceContext> Assign(std::string_view agent_id);

  struct Parent {
    std::string agent_id;  // empty when no agent owns the trace
    std::optional<intercept::TraceContext> trace;
  };
  // The owner of the trace an X-Tovra-Trace value names, and the parsed trace.
  Parent ResolveParentFromTrace(std::string_view header_value);

  // trace_id is now owned by agent_id (a child carrying its parent's trace).
  void MapTrace(std::string_view trace_id, std::string_view agent_id);

  std::pair<std::size_t, std::size_t> Sizes() const;

 private:
  mutable std::mutex mu_;
  lru::Map<std::string, intercept::TraceContext> agent_traces_{kMaxKeys};
  lru::Map<std::string, std::string> trace_owner_{kMaxKeys};
};

}  // namespace tovra::forwardproxy
