#include "internal/eslistener/markers.h"

#include <fmt/format.h>

#include "internal/cloud/event_time.h"
#include "internal/eslistener/liveness.h"
#include "internal/eslistener/reviver.h"
#include "internal/ids/event_id.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::eslistener {

MarkerWriter::MarkerWriter(clock::Clock& clock, MarkerSinks sinks, NELiveness* ne, Reviver* reviver)
    : clock_(clock), sinks_(std::move(sinks)), ne_(ne), reviver_(reviver) {}

std::string MarkerWriter::DuringReviveNote(std::chrono::steady_clock::time_point now) {
  if (reviver_ == nullptr || !reviver_->WithinReviveWindow(now)) return "";
  return fmt::format(
      " (during_revive=true: within {} of our own TovraAgent relaunch — likely, not certainly, self-inflicted)",
      textfmt::FormatDuration(kReviveWindow));
}

void MarkerWriter::Write(std::string_view layer, std::string_view kind, std::string detail) {
  const clock::Time now = clock_.Now();
  const std::string stamp = textfmt::FormatRFC3339Fixed(now.wall, 3);
  Labels labels;
  const bool down = kind.size() >= 5 && kind.substr(kind.size() - 5) == "_down";
  if (down && reviver_ != nullptr && reviver_->WithinReviveWindow(now.mono)) {
    detail += " during_revive=true";
    labels["during_revive"] = "true";
  }
  log::Info("pipeline marker: {} ({})", kind, detail);
  labels["source"] = "ne_watchdog";
  labels["kind"] = std::string(kind);
  labels["detail"] = detail;
  if (layer == kLayerNE && ne_ != nullptr) {
    auto [pid, last] = ne_->Labels();
    if (pid > 0) labels["extension_pid"] = std::to_string(pid);
    if (last.flows_started != 0) {
      labels["flows_started"] = std::to_string(last.flows_started);
      labels["flows_completed"] = std::to_string(last.flows_completed);
    }
  }
  if (sinks_.observer) sinks_.observer(layer, kind, detail, labels);
  if (std::shared_ptr<audit::DB> db = sinks_.audit_db ? sinks_.audit_db() : nullptr) {
    audit::Entry e;
    e.timestamp = stamp;
    e.server_name = "tovra.pipeline";
    e.direction = "internal";
    e.method = "pipeline:" + std::string(kind);
    e.verdict = "log_only";
    e.response_json = detail;
    if (Status st = db->InsertAtomic([e](std::string_view) -> Result<audit::Entry> { return e; }); !st) {
      log::Warn("pipeline marker insert failed: {}", st.error());
    }
  }
  if (sinks_.enqueue) {
    cloud::TovraEvent ev;
    ev.schema_version = 2;
    ev.event_id = ids::NewEventID();
    ev.org_id = sinks_.org_id;
    ev.timestamp = cloud::EventTime::FromTimePoint(now.wall);
    ev.source = "ne_watchdog";
    ev.platform = std::string(layer);
    ev.action_type = "PIPELINE_" + std::string(kind);
    ev.decision = "LOG_ONLY";
    ev.labels = std::move(labels);
    sinks_.enqueue(std::move(ev));
  }
}

}  // namespace tovra::eslistener
