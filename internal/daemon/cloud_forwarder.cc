#include "internal/daemon/cloud_forwarder.h"

#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/eventid/keyer.h"
#include "internal/intent/axrcap/annotate.h"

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
