// The pipeline as frame serving's judges. Until the approval runtime lands
// every connection's approval step is the broker-off step; notices are
// attached once the notice queue is fed.
#pragma once

#include <memory>

#include "internal/hooklistener/judges.h"
#include "internal/hookverdict/pipeline.h"

namespace tovra::hookverdict {

class PipelineJudges final : public hooklistener::Judges {
 public:
  explicit PipelineJudges(std::shared_ptr<Pipeline> p) : p_(std::move(p)) {}
  hooklistener::Judgement Decide(const hookwire::Event& evt) override { return p_->Decide(evt, p_->BrokerOff()); }
  hookwire::Verdict AttachNotices(const hookwire::Event&, hookwire::Verdict v) override { return v; }
  // No process identity tokens on this build: no frame carries one.
  std::uint64_t AdmissionAnchorIdent(std::int64_t, std::int64_t) override { return 0; }

 private:
  std::shared_ptr<Pipeline> p_;
};

}  // namespace tovra::hookverdict
