#include "internal/daemon/cloud_forwarder.h"

#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/eventid/keyer.h"
#include "internal/intent/axrcap/annotate.h"
#include "internal/log/log.h"

namespace tovra::daemon {

std::optional<cloud::TovraEvent> DropEvent(std::string_view layer, std::string_view reason,
                                           std::string_view action_type, drops::Class cls, std::uint64_t count,
                                           std::chrono::system_clock::time_point window_start,
                                           std::chrono::system_clock::time_point window_end) {
  if (layer == "ingest_rejected" && action_type == "EVENT_DROPPED") return std::nullopt;
  using namespace std::chrono;
  const auto start_ns = duration_cast<nanoseconds>(window_start.time_since_epoch()).count();
  const std::string start_text = std::to_string(start_ns);
  cloud::TovraEvent e;
  e.schema_version = cloud::kSchemaVersion;
  e.source = "ingestion";
  e.action_type = "EVENT_DROPPED";
  e.timestamp = cloud::EventTime::FromTimePoint(window_end);
  e.event_id = eventid::Process().ID(eventid::kDrop, layer, reason, action_type, std::string_view(start_text));
  e.labels = {
      {"layer", std::string(layer)},
      {"reason", std::string(reason)},
      {"class", std::string(fmt::format("{}", cls))},
      {"orig_action_type", std::string(action_type)},
      {"count", std::to_string(count)},
      {"window_start_ms", std::to_string(duration_cast<milliseconds>(window_start.time_since_epoch()).count())},
      {"window_end_ms", std::to_string(duration_cast<milliseconds>(window_end.time_since_epoch()).count())},
  };
  return e;
}

void CloudEventForwarder::EmitDrop(std::string_view layer, std::string_view reason, std::string_view action_type,
                                   drops::Class cls, std::uint64_t count,
                                   std::chrono::system_clock::time_point window_start,
                                   std::chrono::system_clock::time_point window_end) {
  if (auto e = DropEvent(layer, reason, action_type, cls, count, window_start, window_end)) fwd_->Enqueue(std::move(*e));
}

std::shared_ptr<CloudEventForwarder> NewDaemonForwarder(cloud::Client* client, const std::string& data_dir,
                                                        std::shared_ptr<budget::Meter> meter, bool local_only,
                                                        bool log_bodies) {
  cloud::ForwarderOptions o;
  o.annotate = [](cloud::TovraEvent e) { return axrcap::Annotate(std::move(e)); };
  if (meter) o.observe = [meter](const cloud::TovraEvent& e) { meter->Observe(e); };
  auto fwd = std::make_unique<cloud::Forwarder>(client, data_dir, std::move(o));
  fwd->SetLocalOnly(local_only || client == nullptr);
  fwd->ApplyContentPolicy(log_bodies);
  return std::make_shared<CloudEventForwarder>(std::move(fwd));
}

ForwarderViews ForwarderViewsOf(std::shared_ptr<CloudEventForwarder> forwarder, std::shared_ptr<budget::Meter> meter) {
  ForwarderViews v;
  if (!forwarder) return v;
  v.health = [forwarder] { return forwarder->forwarder().Health(); };
  v.health_json = [forwarder] {
    return ForwarderHealthJSON(std::chrono::system_clock::now(), forwarder->forwarder().Health());
  };
  v.counters = [forwarder] { return ForwarderCountersOf(forwarder->forwarder().Health()); };
  v.recent_events = [forwarder](std::size_t n) { return forwarder->forwarder().RecentEvents(n); };
  v.budget_health = [forwarder, meter]() -> std::optional<budget::Health> {
    if (!meter) return std::nullopt;
    budget::Health h = meter->GetHealth();
    h.forwarder_enqueued_total = forwarder->forwarder().EnqueuedTotal();
    return h;
  };
  v.budget_heartbeat = [meter] { return meter ? meter->GetHeartbeat() : budget::HeartbeatBlock{}; };
  return v;
}

void RunModeFinalFlush(cloud::Forwarder* forwarder, std::chrono::milliseconds flush_timeout) {
  if (forwarder == nullptr) return;
  auto [left, timed_out] = forwarder->FlushWithin(flush_timeout);
  if (timed_out) log::Warn("run mode: final flush flush_timeout=true left={}", left);
}

BodyOffload NewBodyOffload(bool log_bodies, std::shared_ptr<ClaimcheckSlot> uploader) {
  auto offloader =
      std::make_shared<const claimcheck::Offloader>(log_bodies, uploader ? uploader->uploader() : nullptr);
  // The lambda holds the slot, so the uploader lives as long as the offload.
  return [offloader, uploader](std::string_view event_id, std::string_view action_type, std::string_view body) {
    return offloader->OffloadIfLarge(event_id, action_type, body);
  };
}

std::shared_ptr<ClaimcheckSlot> NewDaemonClaimcheck(cloud::Client& client) {
  claimcheck::UploaderOptions o;
  o.base_url = client.IngestURL();
  if (o.base_url.empty()) o.base_url = client.APIURL();
  o.token = client.Token();
  o.token_fn = [&client] { return client.Token(); };
  o.http = client.PinnedHTTPClient();
  auto up = claimcheck::Uploader::New(std::move(o));
  if (!up) return nullptr;
  return std::make_shared<ClaimcheckSlot>(std::move(up));
}

}  // namespace tovra::daemon
