#include "internal/otelrecv/lane_service.h"

#include "internal/audit/db.h"
#include "internal/json/writer.h"
#include "internal/otelrecv/otel_audit.h"
#include "internal/pidlookup/pidlookup.h"

namespace tovra::otelrecv {

OTelReceiverService::OTelReceiverService(LaneDeps deps, Config cfg) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  hooks_ = std::make_shared<OTelHookFold>(OTelHookFoldLimits{}, deps_.now);
  Sink sink = [d = deps_, fold = hooks_](cloud::TovraEvent e) {
    if (d.capture_health) {
      if (capturehealth::Tracker* t = d.capture_health()) t->Track("otel");
    }
    std::shared_ptr<audit::DB> db = d.audit_db ? d.audit_db() : nullptr;
    WriteOTelAudit(db.get(), fold.get(), e);
    cloud::TovraEvent masked = d.mask ? d.mask(e) : e;
    if (d.enqueue) d.enqueue(std::move(masked));
  };
  recv_ = std::make_unique<Receiver>(std::move(sink), std::move(cfg));
}

Status OTelReceiverService::Start(const task::Context& ctx) {
  Status st = recv_->Start(ctx);
  std::lock_guard lk(mu_);
  start_done_ = true;
  start_err_ = st ? std::nullopt : std::optional<Error>(st.error());
  start_at_ = deps_.now();
  return st;
}

std::tuple<std::string, std::chrono::system_clock::time_point, std::optional<Error>>
OTelReceiverService::StartState() const {
  std::lock_guard lk(mu_);
  if (!start_done_) return {"not_started", {}, std::nullopt};
  if (start_err_) return {"failed", start_at_, start_err_};
  return {"listening", start_at_, std::nullopt};
}

std::pair<capturehealth::Issue, bool> OTelReceiverService::StartFailure() const {
  auto [state, at, err] = StartState();
  if (state != "failed") return {capturehealth::Issue{}, false};
  capturehealth::Issue i;
  i.severity = "warn";
  i.category = "otel";
  i.message = "otel: OTLP receiver failed to start, OpenTelemetry capture is off: " + err->Text();
  i.since = at;
  return {i, true};
}

std::string OTelReceiverService::Health() const {
  const auto [received, emitted] = recv_->Stats();
  const pidlookup::OwnerCounters oc = pidlookup::OwnerCounts();
  const pidlookup::LatencySnapshot lat = pidlookup::OwnerHistogram();
  auto [state, at, err] = StartState();
  // The keys in byte order.
  json::Writer w;
  w.BeginObject();
  w.UintField("emitted", emitted);
  w.RawField("hook_execution", hooks_->Health());
  w.UintField("metrics_dropped", recv_->MetricsDropped());
  w.UintField("peer_lookup_max_ms", lat.MaxMs);
  w.Key("peer_lookup_ms");
  w.BeginObject();
  for (const auto& [k, v] : pidlookup::ByLabel(lat)) w.UintField(k, v);
  w.EndObject();
  w.UintField("peer_lookups_ambiguous", oc.ambiguous);
  w.UintField("peer_lookups_incomplete", oc.incomplete);
  w.UintField("peer_lookups_run", lat.Total);
  w.UintField("peer_lookups_shed", oc.shed);
  w.UintField("received", received);
  w.UintField("refused", recv_->Refused());
  if (state == "failed") w.StringField("start_error", err->Text());
  w.StringField("state", state);
  w.EndObject();
  auto t = w.Finish();
  return t ? *t : std::string("{}");
}

}  // namespace tovra::otelrecv
