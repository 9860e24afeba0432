#include "internal/daemon/api_view_providers.h"

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/forward_proxy_slot.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"

namespace tovra::daemon {

std::string RecentEventRecord(const cloud::TovraEvent& e) {
  auto ts = cloud::FormatEventTime(e.timestamp);
  json::Writer w;
  w.BeginObject();
  w.StringField("action_type", e.action_type);
  w.StringField("decision", e.decision);
  w.StringField("event_id", e.event_id);
  w.Key("labels");
  w.BeginObject();
  for (const auto& [k, v] : e.labels) w.StringField(k, v);
  w.EndObject();
  w.StringField("platform", e.platform);
  w.StringField("session_id", e.session_id);
  w.StringField("signing_id", e.signing_id);
  w.StringField("source", e.source);
  w.StringField("timestamp", ts ? *ts : std::string());
  w.StringField("tool_name", e.tool_name);
  w.EndObject();
  auto text = w.Finish();
  return text ? std::move(*text) : std::string("{}");
}

void WireAPIViewProviders(DaemonApp& app, DaemonBuild& b, dashboard::ServerOptions& o) {
  DaemonParts& parts = app.parts();
  // The proxy's store and budget live inside the proxy; the server's
  // handles keep the proxy's slot alive with them.
  if (auto slot = std::dynamic_pointer_cast<ForwardProxySlot>(b.proxy)) {
    forwardproxy::Proxy& proxy = slot->proxy();
    if (session::Store* store = proxy.Capture().sessions.get()) o.session_store = std::shared_ptr<session::Store>(slot, store);
    o.flow_budget = std::shared_ptr<flowbudget::Budget>(slot, &proxy.FlowBudget());
  }
  o.session_tracker = parts.session_tracker;
  if (auto recent = parts.forwarder_views.recent_events) {
    o.recent_events = [recent](int n) {
      std::vector<std::string> out;
      if (n <= 0) return out;
      for (const cloud::TovraEvent& e : recent(static_cast<std::size_t>(n))) out.push_back(RecentEventRecord(e));
      return out;
    };
  }
}

}  // namespace tovra::daemon
