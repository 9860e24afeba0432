// The verdict judges as frame serving calls them. Until the judges exist the
// daemon installs DefaultJudges, whose answer is the default verdict
// (version 1, "shadow", "allow").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/hookadmit/peer.h"
#include "internal/hooklistener/finding.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/intent/matcher/records.h"

#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hooklistener {

struct Judgement {
  hookwire::Verdict verdict;
  std::string failure;    // the judges' failure word, empty when none
  std::string scope_gap;  // the scope-gap word, empty when none
  // What the judges saw, kept only while matcher records are on.
  std::optional<matcher::JudgeCapture> capture;
  // The policy-pack finding, carried into recording; null when none.
  std::shared_ptr<PackFinding> finding;
};

// Told a frame's judgement. judges_running: it is the timeout's, told at the
// judges' budget from another thread while they still run on the serving
// thread; the event must then stay unchanged until the judging call returns.
using JudgementSink = std::function<void(Judgement, bool judges_running)>;

// Implementations are safe for concurrent use (up to 256 connections at once)
// and always answer: their own failures and time-outs become verdicts.
class Judges {
 public:
  virtual ~Judges() = default;
  // The verdict for a stamped event.
  virtual Judgement Decide(const hookwire::Event& evt) = 0;
  // The same for a frame of this connection and peer, whose approval step
  // may hold the call on the connection; by default Decide.
  virtual Judgement DecideOn(const hookwire::Event& evt, const std::shared_ptr<hookpipe::Conn>& /*conn*/,
                             const hookadmit::HookPeer& /*peer*/) {
    return Decide(evt);
  }
  // DecideOn's judgement told to then exactly once; returns once then has
  // returned. By default on this thread, after DecideOn.
  virtual void DecideOnThen(const hookwire::Event& evt, const std::shared_ptr<hookpipe::Conn>& conn,
                            const hookadmit::HookPeer& peer, const JudgementSink& then) {
    then(DecideOn(evt, conn, peer), false);
  }
  // The verdict to send, with notices attached where the hook awaits it.
  virtual hookwire::Verdict AttachNotices(const hookwire::Event& evt, hookwire::Verdict v) = 0;
  // The anchor's identity token at admission; 0 when none or when its start
  // time changed since vouching.
  virtual std::uint64_t AdmissionAnchorIdent(std::int64_t anchor_pid, std::int64_t start_micros) = 0;
};

class DefaultJudges final : public Judges {
 public:
  Judgement Decide(const hookwire::Event&) override { return {hookwire::Allow(), "", "", std::nullopt, nullptr}; }
  hookwire::Verdict AttachNotices(const hookwire::Event&, hookwire::Verdict v) override { return v; }
  std::uint64_t AdmissionAnchorIdent(std::int64_t, std::int64_t) override { return 0; }
};

}  // namespace tovra::hooklistener
