#include "internal/daemon/capture_health_probe.h"

#include "internal/daemon/cloud_forwarder.h"
#include "internal/daemon/daemon_app.h"
#include "internal/drops/default.h"
#include "internal/platform/build.h"

namespace tovra::daemon {

const std::map<std::string, std::string, std::less<>>& UnsupportedCaptureLanes() {
  static const std::map<std::string, std::string, std::less<>> lanes = [] {
    std::map<std::string, std::string, std::less<>> m;
    if (platform::build().is_windows) {
      m["es"] = "no EndpointSecurity extension on Windows: there is no kernel file/process sensor";
      m["ne_flow"] = "no NetworkExtension on Windows: there is no transparent flow sensor";
      m["otel"] =
          "the OTLP receiver cannot identify a sender on Windows and refuses every one; onboarding does not "
          "configure OTLP export there";
    }
    return m;
  }();
  return lanes;
}

void BuildCaptureHealth(DaemonApp& app) {
  DaemonParts& parts = app.parts();
  auto t = std::make_shared<capturehealth::Tracker>([&app] { return app.ExpectActiveAgent(); });
  if (auto counter = parts.drop_counter) {
    t->SetDropSource([counter] { return counter->DroppedByLayerClass(); });
  }
  for (const auto& [lane, reason] : UnsupportedCaptureLanes()) t->SetUnsupported(lane, reason);
  if (auto issue = parts.hook_lane.saturation_issue) {
    t->SetLaneCondition("agent_hook", [issue] {
      std::optional<hooklistener::LaneIssue> i = issue();
      if (!i) return std::pair<capturehealth::Issue, bool>{};
      return std::pair<capturehealth::Issue, bool>{
          capturehealth::Issue{i->severity, i->category, i->message, i->since, i->duration_seconds}, true};
    });
  }
  if (auto fwd = std::dynamic_pointer_cast<CloudEventForwarder>(parts.event_forwarder)) {
    std::weak_ptr<capturehealth::Tracker> weak = t;
    fwd->forwarder().SetOnDeliverySuccess([weak] {
      if (auto tr = weak.lock()) tr->Track("cloud_delivery");
    });
  }
  parts.capture_health = std::move(t);
}

capturehealth::Snapshot CaptureHealthProbe(capturehealth::Tracker& t) {
  t.TrackDrops(capturehealth::LossOnlyTotal(drops::DefaultDroppedByLayerClass()));
  return t.Snapshot();
}

}  // namespace tovra::daemon
