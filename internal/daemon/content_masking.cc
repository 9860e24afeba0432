// The hub's egress masking: the daemon functions that every lane sending
// agent text uses, over the masker, engine and switches of build step 1.
#include "internal/classify/mask.h"
#include "internal/daemon/daemon_app.h"
#include "internal/log/log.h"

namespace tovra::daemon {

argvmask::Masker DaemonApp::ExecArgvMasker() const {
  if (parts_.argv_masker) return *parts_.argv_masker;
  return argvmask::New(parts_.classify_engine.get());
}

EgressArgv DaemonApp::ExecArgvEgress(const std::vector<std::string>& argv) const {
  return BuildEgressArgv(ExecArgvMasker(), argv);
}

void DaemonApp::PutCommandCapture(LabelMap& labels, const CaptureCall& call) const {
  CaptureDeps deps;
  deps.engine = parts_.classify_engine.get();
  deps.masker = parts_.argv_masker.get();
  deps.effects = tool_effects_.get();
  deps.privacy = !mask_secrets_ || !log_bodies_;
  deps.engine_owner = parts_.classify_engine;
  daemon::PutCommandCapture(deps, labels, call);
}

std::vector<std::string> DaemonApp::ClassifyAndMask(LabelMap* labels, const std::vector<std::string>& texts) const {
  return ClassifyAndMaskWith(parts_.classify_engine.get(), mask_secrets_, labels, texts);
}

std::string DaemonApp::ClassifyAndMaskOne(LabelMap* labels, std::string_view text) const {
  std::vector<std::string> out = ClassifyAndMask(labels, {std::string(text)});
  if (out.size() != 1) {
    log::Error("classify: classifyAndMask returned {} results for 1 input", out.size());
    return std::string(classify::kRedactionMarker);
  }
  return std::move(out.front());
}

ContentLabelsResult DaemonApp::MaskContentLabels(const LabelMap& labels,
                                                 const std::vector<ContentLabel>& specs) const {
  return daemon::MaskContentLabels(parts_.classify_engine.get(), ExecArgvMasker(), mask_secrets_, labels, specs);
}

cloud::TovraEvent DaemonApp::MaskEventContent(cloud::TovraEvent event) const {
  if (!parts_.classify_engine || (event.arguments.empty() && event.result.empty())) return event;
  LabelMap labels = event.labels;
  std::vector<std::string> out = ClassifyAndMask(&labels, {event.arguments, event.result});
  if (out.size() != 2) {
    log::Error("classify: masker returned {} results for 2 event fields", out.size());
    out.assign(2, std::string(classify::kRedactionMarker));
  }
  if (!event.arguments.empty()) event.arguments = AsJSONValue(out[0]);
  if (!event.result.empty()) event.result = AsJSONValue(out[1]);
  event.labels = std::move(labels);
  return event;
}

}  // namespace tovra::daemon
