// The OTLP lane in the hub: the receiver's settings from the daemon
// configuration, the lane over capture health, the audit store, content
// masking and the forwarder (each read at every event), and the service the
// run loop starts and the teardown step "otel-receiver-stop" stops.
#pragma once

#include <memory>

#include "internal/daemon/service.h"
#include "internal/otelrecv/lane_service.h"

namespace tovra::daemon {

class DaemonApp;

// GRPCAddr and HTTPAddr from the configuration, the organisation id of the
// event mapper, the agent-session tracker, a PID lookup bound to this
// process, and the admission of root, logged-in users and agent processes.
otelrecv::Config OTelReceiverConfig(DaemonApp& app);

// Step 4, when otel_enabled: builds the lane into parts().otel_lane and its
// service into parts().otel_receiver. Starts nothing.
void NewOTelLane(DaemonApp& app);

// The run loop's service over the lane.
class OTelLaneService final : public Service {
 public:
  explicit OTelLaneService(std::shared_ptr<otelrecv::OTelReceiverService> lane) : lane_(std::move(lane)) {}
  Status Start(const task::Context& ctx) override { return lane_->Start(ctx); }
  Status Stop() override { return lane_->Stop(); }

 private:
  std::shared_ptr<otelrecv::OTelReceiverService> lane_;
};

}  // namespace tovra::daemon
