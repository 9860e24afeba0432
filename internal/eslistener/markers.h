// Pipeline markers: every liveness change of the endpoint-security layer,
// the network extension and its content filter becomes a log line, an audit
// row and a cloud event "PIPELINE_<kind>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/db.h"
#include "internal/clock/clock.h"
#include "internal/cloud/event.h"

namespace tovra::eslistener {

class NELiveness;
class Reviver;

inline constexpr std::string_view kLayerES = "endpoint_security";
inline constexpr std::string_view kLayerNE = "network_extension";

using Labels = std::map<std::string, std::string>;

// Where markers go besides the log; every member may be empty.
struct MarkerSinks {
  // The audit log the forward proxy writes to.
  std::function<std::shared_ptr<audit::DB>()> audit_db;
  // The cloud forwarder's Enqueue (never blocks).
  std::function<void(cloud::TovraEvent)> enqueue;
  // Called for every marker (nothing in the daemon installs one).
  std::function<void(std::string_view layer, std::string_view kind, std::string_view detail, const Labels&)> observer;
  // The organisation stamped on the cloud events.
  std::string org_id;
};

class MarkerWriter {
 public:
  // ne (the labels' source) and reviver (the revive window) may be null.
  MarkerWriter(clock::Clock& clock, MarkerSinks sinks, NELiveness* ne, Reviver* reviver);
  void Write(std::string_view layer, std::string_view kind, std::string detail);
  // " (during_revive=true: ...)" inside the revive window, else empty.
  std::string DuringReviveNote(std::chrono::steady_clock::time_point now);

 private:
  clock::Clock& clock_;
  MarkerSinks sinks_;
  NELiveness* ne_;
  Reviver* reviver_;
};

}  // namespace tovra::eslistener
