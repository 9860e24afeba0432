// The proxy's LLM records on their way to the event lanes: the proxy's
// callbacks copy each record and put one job on the daemon's telemetry queue
// without waiting; the job hands the record to the lane's receiver. A full
// queue drops the record (counted under "telemetry"/"queue_full" with the
// record's action type); without a queue the record is dropped silently.
#pragma once

#include <functional>

#include "internal/forwardproxy/events.h"

namespace tovra::daemon {

struct ProxyRecordLanes {
  // Offers one job without waiting; false when the queue is full. Empty: the
  // hub has no telemetry queue.
  std::function<bool(std::function<void()>)> offer_job;
  // The event lanes' receivers; each may be empty (the job then does
  // nothing).
  std::function<void(const forwardproxy::LLMHTTPEvent&)> llm_http;
  std::function<void(const forwardproxy::UserPromptCloudEvent&)> user_prompt;
  std::function<void(const forwardproxy::SubagentSpawnEvent&)> subagent_spawn;
  std::function<void(const forwardproxy::ToolAdvertisementEvent&)> tool_advert;
  // Tool calls seen on the wire (the lanes' submitToolCall).
  std::function<void(const forwardproxy::AgentToolEvent&)> tool_call;
};

}  // namespace tovra::daemon
