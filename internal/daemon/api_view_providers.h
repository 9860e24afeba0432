// What the hub hands the local API server for its views, streams and debug
// routes: the forward proxy's session store and flow budget, the
// agent-session tracker, the cloud forwarder's newest events and the log
// ring's newest lines.
#pragma once

#include <string>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/dashboard/server.h"

namespace tovra::daemon {

class DaemonApp;
struct DaemonBuild;

// One held cloud event as the live view lists it: "event_id", "timestamp"
// (RFC 3339 with up to nine fraction digits), "source", "platform",
// "action_type", "tool_name", "decision", "session_id", "signing_id" and
// "labels", keys in byte order.
std::string RecentEventRecord(const cloud::TovraEvent& e);

// Fills the providers the hub has into o; each one it lacks stays absent.
void WireAPIViewProviders(DaemonApp& app, DaemonBuild& b, dashboard::ServerOptions& o);

}  // namespace tovra::daemon
