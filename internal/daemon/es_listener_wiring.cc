#include "internal/daemon/es_listener_wiring.h"

#include "internal/daemon/agentident_wiring.h"
#include "internal/daemon/service.h"
#include "internal/eslistener/listener.h"
#include "internal/eslistener/service.h"
#include "internal/pipeline/mapper.h"

namespace tovra::daemon {

namespace {

class ServiceSlot final : public Service {
 public:
  explicit ServiceSlot(std::shared_ptr<eslistener::ESListenerService> svc) : svc_(std::move(svc)) {}
  Status Start(const task::Context& stop) override { return svc_->Start(stop); }
  Status Stop() override { return svc_->Stop(); }

 private:
  std::shared_ptr<eslistener::ESListenerService> svc_;
};

class ScannerCount final : public eslistener::ActiveCounter {
 public:
  explicit ScannerCount(std::shared_ptr<AgentProcessCount> scanner) : scanner_(std::move(scanner)) {}
  int ActiveCount() override { return scanner_->ActiveCount(); }

 private:
  std::shared_ptr<AgentProcessCount> scanner_;
};

}  // namespace

void BuildESListener(DaemonParts& parts, const std::string& data_dir, const std::string& discovery_dir) {
  eslistener::Config c;
  c.socket_path = data_dir.empty() ? std::string() : data_dir + "/es-events.sock";
  c.discovery_dir = discovery_dir;
  auto listener = std::make_shared<eslistener::Listener>(std::move(c));
  // A new control peer is sent the tracked roots again.
  listener->SetControlPeerReady([&parts] {
    if (auto ident = parts.ident) ident->RepushTrackRoots();
  });
  parts.es_link = std::move(listener);
}

void BuildESListenerService(DaemonParts& parts, const cloud::DaemonConfig* cfg, const std::string& data_dir) {
  if (!parts.es_link) return;
  eslistener::ServiceConfig sc;
  sc.have_config = cfg != nullptr;
  if (cfg != nullptr) {
    sc.watchdog_enabled = cfg->ne_watchdog_enabled;
    sc.recover_window_seconds = cfg->ne_recover_window_seconds;
  }
  sc.data_dir = data_dir;
  eslistener::ServiceHooks hooks;
  if (parts.process_scanner) hooks.active_counter = std::make_shared<ScannerCount>(parts.process_scanner);
  hooks.markers.audit_db = [&parts] { return parts.audit_db; };
  hooks.markers.enqueue = [&parts](cloud::TovraEvent ev) {
    if (auto f = parts.event_forwarder) f->Enqueue(std::move(ev));
  };
  hooks.markers.org_id = pipeline::DefaultMapperConfig().org_id;
  auto svc = std::make_shared<eslistener::ESListenerService>(parts.es_link, std::move(sc), std::move(hooks));
  parts.es_listener = std::make_shared<ServiceSlot>(std::move(svc));
}

}  // namespace tovra::daemon
