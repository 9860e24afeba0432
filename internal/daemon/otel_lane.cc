#include "internal/daemon/otel_lane.h"

#include <unistd.h>

#include "internal/daemon/daemon_app.h"
#include "internal/hookadmit/console_uid.h"
#include "internal/otelrecv/peer.h"
#include "internal/pidlookup/pidlookup.h"
#include "internal/pipeline/mapper.h"

namespace tovra::daemon {

otelrecv::Config OTelReceiverConfig(DaemonApp& app) {
  otelrecv::Config c;
  c.grpc_addr = app.config().otel_grpc_addr;
  c.http_addr = app.config().otel_http_addr;
  c.org_id = pipeline::DefaultMapperConfig().org_id;
  if (auto t = app.parts().session_tracker) c.sessions = std::make_shared<otelrecv::TrackerSessions>(t);
  const std::int64_t self = static_cast<std::int64_t>(::getpid());
  c.peers = std::make_shared<otelrecv::LookupPeers>(pidlookup::Lookup::New(self));
  c.admit_uid = [](std::uint32_t uid) { return hookadmit::OtelAdmitUID(static_cast<int>(uid)); };
  c.admit_process = [self](std::int64_t pid) { return pid != self && otelrecv::IsAgentProcess(pid); };
  return c;
}

void NewOTelLane(DaemonApp& app) {
  otelrecv::LaneDeps d;
  // Each read at every event: capture health (step 6), the audit store
  // (step 10) and the forwarder (end of step 4) come later in the build.
  d.capture_health = [&app] { return app.parts().capture_health.get(); };
  d.audit_db = [&app] { return app.parts().audit_db; };
  d.mask = [&app](const cloud::TovraEvent& e) { return app.MaskEventContent(e); };
  d.enqueue = [&app](cloud::TovraEvent e) {
    if (auto f = app.parts().event_forwarder) f->Enqueue(std::move(e));
  };
  auto lane = std::make_shared<otelrecv::OTelReceiverService>(std::move(d), OTelReceiverConfig(app));
  app.parts().otel_lane = lane;
  app.parts().otel_receiver = std::make_shared<OTelLaneService>(lane);
}

}  // namespace tovra::daemon
