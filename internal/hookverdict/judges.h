// The pipeline as frame serving's judges, with the queued notices of the
// frame's session attached to its verdict. Each connection's approval step
// comes from the installed chooser; without one, or when it gives none, the
// broker-off step.
#pragma once

#include <functional>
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
  hooklistener::Judgement DecideOn(const hookwire::Event& evt, const std::shared_ptr<hookpipe::Conn>& conn,
                                   const hookadmit::HookPeer& peer) override {
    if (step_for_) {
      if (ApprovalStep step = step_for_(conn, peer)) return p_->Decide(evt, step);
    }
    return Decide(evt);
  }
  // The judges run on the serving thread: no hand-off on a frame's way.
  void DecideOnThen(const hookwire::Event& evt, const std::shared_ptr<hookpipe::Conn>& conn,
                    const hookadmit::HookPeer& peer, const hooklistener::JudgementSink& then) override {
    // Held by name: a conditional expression would copy the step and
    // everything it captured (the peer's whole process chain).
    ApprovalStep step = step_for_ ? step_for_(conn, peer) : nullptr;
    if (!step) step = p_->BrokerOff();
    p_->DecideThen(evt, step, then);
  }
  // Set before serving starts.
  using StepFor = std::function<ApprovalStep(const std::shared_ptr<hookpipe::Conn>&, const hookadmit::HookPeer&)>;
  void SetStepFor(StepFor f) { step_for_ = std::move(f); }
  hookwire::Verdict AttachNotices(const hookwire::Event& evt, hookwire::Verdict v) override {
    // The session is looked up only once something was ever queued.
    if (!notices_ || !notices_->Active()) return v;
    return notices_->Attach(evt, std::move(v), p_->SessionID(evt));
  }
  // The anchor's identity token at admission; without an installed reader
  // no frame carries one.
  using AnchorIdentFn = std::function<std::uint64_t(std::int64_t anchor_pid, std::int64_t start_micros)>;
  void SetAdmissionAnchorIdent(AnchorIdentFn f) { anchor_ident_ = std::move(f); }
  std::uint64_t AdmissionAnchorIdent(std::int64_t anchor_pid, std::int64_t start_micros) override {
    return anchor_ident_ ? anchor_ident_(anchor_pid, start_micros) : 0;
  }

 private:
  std::shared_ptr<Pipeline> p_;
  std::shared_ptr<HookNotices> notices_;
  StepFor step_for_;
  AnchorIdentFn anchor_ident_;
};

}  // namespace tovra::hookverdict
