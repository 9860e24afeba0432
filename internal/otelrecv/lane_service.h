// The daemon's OTLP lane: the receiver with the sink that sends each mapped
// event, in this order, to capture health, to the local audit log unmasked
// (or the hook fold), through content masking, and masked to the forwarder;
// its start state and its block of the health record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "internal/capturehealth/tracker.h"
#include "internal/cloud/event.h"
#include "internal/errors/error.h"
#include "internal/otelrecv/hook_fold.h"
#include "internal/otelrecv/receiver.h"
#include "internal/task/context.h"

namespace tovra::audit {
class DB;
}

namespace tovra::otelrecv {

// What the sink reaches, each read at every call (the parts open at
// different build steps). Every member may be empty.
struct LaneDeps {
  std::function<capturehealth::Tracker*()> capture_health;
  std::function<std::shared_ptr<audit::DB>()> audit_db;
  std::function<cloud::TovraEvent(const cloud::TovraEvent&)> mask;
  std::function<void(cloud::TovraEvent)> enqueue;
  std::function<std::chrono::system_clock::time_point()> now;
};

class OTelReceiverService {
 public:
  // Builds the fold (default limits), the sink and the receiver; starts
  // nothing.
  OTelReceiverService(LaneDeps deps, Config cfg);

  Receiver& receiver() { return *recv_; }
  OTelHookFold& hooks() { return *hooks_; }

  Status Start(const task::Context& ctx);
  Status Stop() { return recv_->Stop(); }
  // ("not_started" | "failed" | "listening", when Start returned, its error)
  std::tuple<std::string, std::chrono::system_clock::time_point, std::optional<Error>> StartState() const;
  // The otel lane's condition: a failed start.
  std::pair<capturehealth::Issue, bool> StartFailure() const;
  // The "otel_receiver" block of the health record, as JSON.
  std::string Health() const;

 private:
  LaneDeps deps_;
  std::shared_ptr<OTelHookFold> hooks_;
  std::unique_ptr<Receiver> recv_;
  mutable std::mutex mu_;
  bool start_done_ = false;
  std::optional<Error> start_err_;
  std::chrono::system_clock::time_point start_at_{};
};

}  // namespace tovra::otelrecv
