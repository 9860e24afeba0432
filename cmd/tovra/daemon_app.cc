#include "cmd/tovra/daemon_app.h"

#include <utility>

#include "internal/log/log.h"

namespace tovra::cmd {

DaemonApp::DaemonApp(DaemonSettings settings) : settings_(std::move(settings)) {
  if (settings_.config == nullptr) settings_.config = std::make_shared<cloud::DaemonConfig>();
  if (settings_.stop_events == nullptr) settings_.stop_events = &own_stop_events_;
}

DaemonApp::~DaemonApp() {
  for (auto& t : loops_) t.request_stop();
}

void DaemonApp::KeepConstructedReleases(std::vector<std::function<void()>> releases) {
  constructed_releases_ = std::move(releases);
}

void DaemonApp::NoteInputRecorderConfigError(const std::optional<Error>& err) {
  if (!err) return;
  log::Error("input recorder: {}; recording nothing", *err);
  input_rec_idle_.err = err->Text();
}

inputrec::RecorderStats DaemonApp::InputRecorderStats() const {
  if (parts_.input_recorder) return parts_.input_recorder->Stats();
  inputrec::RecorderStats s;
  s.state = input_rec_idle_.state.empty() ? "absent_in_build" : input_rec_idle_.state;
  s.last_error = input_rec_idle_.err;
  return s;
}

void DaemonApp::CloseInputRecorder() {
  if (!parts_.input_recorder) return;
  if (auto st = parts_.input_recorder->Close(); !st) log::Error("input recorder: close: {}", st.error());
}

bool DaemonApp::ExpectActiveAgent() {
  if (parts_.sessions && parts_.sessions->ActiveCount() > 0) return true;
  if (!parts_.process_scanner) return false;
  std::lock_guard lock(expect_mu_);
  auto now = std::chrono::steady_clock::now();
  if (expect_cached_ && now - expect_at_ < std::chrono::seconds(10)) return expect_answer_;
  expect_answer_ = parts_.process_scanner->ActiveCount() > 0;
  expect_at_ = now;
  expect_cached_ = true;
  return expect_answer_;
}

void DaemonApp::EndRun() { (void)settings_.stop_events->TrySend(StopEvent{}); }

void DaemonApp::SessionEventsLive() {
  if (parts_.session_events_live) parts_.session_events_live();
}

void DaemonApp::SessionChange(uint32_t event_type, uint32_t session_id) {
  if (parts_.session_change) parts_.session_change(event_type, session_id);
}

}  // namespace tovra::cmd
