// The pipeline as frame serving's judges, with the queued notices of the
// frame's session attached to its verdict. Until the approval runtime lands
// every connection's approval step is the broker-off step.
#pragma once

#include <memory>

#include "internal/hooklistener/judges.h"
#include "internal/hookverdict/notices.h"
#include "internal/hookverdict/pipeline.h"

namespace tovra::hookverdict {

class PipelineJudges final : public hooklistener::Judges {
 public:
  PipelineJudges(std::shared_ptr<Pipeline> p, std::shared_ptr<HookNotices> notices)
      : p_(std::move(p)), notices_(std::move(notices)) {}
  hooklistener::Judgement Decide(const hookwire::Event& evt) override { return p_->Decide(evt, p_->BrokerOff()); }
  hookwire::Verdict AttachNotices(const hookwire::Event& evt, hookwire::Verdict v) override {
    // The session is looked up only once something was ever queued.
    if (!notices_ || !notices_->Active()) return v;
    return notices_->Attach(evt, std::move(v), p_->SessionID(evt));
  }
  // No process identity tokens on this build: no frame carries one.
  std::uint64_t AdmissionAnchorIdent(std::int64_t, std::int64_t) override { return 0; }

 private:
  std::shared_ptr<Pipeline> p_;
  std::shared_ptr<HookNotices> notices_;
};

}  // namespace tovra::hookverdict
