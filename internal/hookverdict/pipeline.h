// The hook verdict pipeline: every admitted hook frame is judged by the
// session scope and the policy in force (the active policy pack, or the
// legacy cloud policy, which only observes) together under one budget, on
// reused workers. A judge failure, a tool input that could not be examined
// in full and the approval step then shape the pack verdict, which is
// merged with the scope verdict. The pipeline never fails: every missing
// fact, timeout or exception becomes a verdict.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/clock/clock.h"
#include "internal/hooklistener/finding.h"
#include "internal/hooklistener/judges.h"
#include "internal/hookverdict/judge_pool.h"
#include "internal/hookverdict/shapes.h"
#include "internal/hookverdict/sources.h"
#include "internal/packflag/state.h"

namespace tovra::hookverdict {

inline constexpr std::chrono::milliseconds kJudgeBudget{150};

// Takes the finding (may be null) and the frame with both verdicts, and
// answers the replacement pack verdict; may set the finding's route.
using ApprovalStep = std::function<hookwire::Verdict(hooklistener::PackFinding* finding, const hookwire::Event& evt,
                                                     const hookwire::Verdict& scope_v,
                                                     const hookwire::Verdict& pack_v)>;

struct PipelineOptions {
  // The daemon configuration's policy source is "pack".
  bool use_pack = false;
  std::shared_ptr<const PackSource> pack;      // may be null: no holder
  std::shared_ptr<const LegacyPolicy> legacy;  // may be null
  std::shared_ptr<const ScopeView> scope;      // null: no scope tracker
  // The cloud session id of a frame; empty when none (also when unset).
  std::function<std::string(const hookwire::Event&)> session_id;
  // TOVRA_HOOK_ENFORCE was exactly "1" at start.
  bool hook_enforce = false;
  // The tenant pack-enforcement flag; unset reads as unstated.
  std::function<packflag::State()> tenant_flag;
  // Matcher records; a capture is made per frame while they are on.
  std::shared_ptr<const matcher::MatcherRecords> matcher;
  // approval.compat_native_ask.
  bool compat_native_ask = false;
  // Offered every scope violation (cloud session id, mode label, decision,
  // response name, frame); the hook approval queue keeps the asks that the
  // agent cannot show. Must not block; may be empty.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view, const hookwire::Event&)>
      queue_approval;
  std::chrono::nanoseconds budget = kJudgeBudget;
  std::size_t workers = 0;  // 0: the pool's default
  // Records' wall time and the judges' budget; null: the system clock.
  clock::Clock* clock = nullptr;
};

// Panics and timeouts of the judges, for the life of the daemon.
struct EvalFailureCounts {
  std::uint64_t panics = 0;
  std::uint64_t timeouts = 0;
};

// The per-rule fire counters of the health record.
struct PackFireCount {
  std::uint64_t fires = 0;
  std::uint64_t enforced = 0;
  bool operator==(const PackFireCount&) const = default;
};

class PackFires {
 public:
  // An empty key is ignored.
  void Record(std::string_view key, bool enforced);
  std::map<std::string, PackFireCount> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PackFireCount, std::less<>> fires_;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options);

  // hookVerdictAndFindingWith: step may be empty (the broker-off step is
  // used where one is needed).
  hooklistener::Judgement Decide(const hookwire::Event& evt, const ApprovalStep& step = nullptr);
  // The same with the judges on this thread (JudgePool::RunHere): then is
  // told the judgement once, here, or at the budget from another thread
  // while the judges run on (its second argument true); evt must then stay
  // unchanged until this returns, which is once both have ended.
  void DecideThen(const hookwire::Event& evt, const ApprovalStep& step, const hooklistener::JudgementSink& then);

  // The two judges, unbudgeted, on the caller's thread.
  struct JudgeResult {
    hookwire::Verdict scope_v = hookwire::Allow();
    hooklistener::ScopeContext scope_ctx;
    hookwire::Verdict pack_v = hookwire::Allow();
    std::shared_ptr<hooklistener::PackFinding> finding;
    std::optional<matcher::JudgeCapture> capture;
    // The tool input's check, made once for the scope judge and the
    // conclusion (the parsed input is not kept).
    bool input_checked = false;
    bool input_cut = false;
    std::string input_why;
  };
  JudgeResult RunJudges(const hookwire::Event& evt) const;

  std::pair<hookwire::Verdict, hooklistener::ScopeContext> ScopeVerdict(matcher::JudgeCapture* capture,
                                                                         const hookwire::Event& evt) const;
  // The same over the input's check already made.
  std::pair<hookwire::Verdict, hooklistener::ScopeContext> ScopeVerdict(matcher::JudgeCapture* capture,
                                                                         const hookwire::Event& evt,
                                                                         const InputFidelity& in) const;
  std::pair<hookwire::Verdict, std::shared_ptr<hooklistener::PackFinding>> PackVerdict(
      matcher::JudgeCapture* capture, const hookwire::Event& evt) const;

  // No approval runtime: an enforced require-approval ask is refused in
  // the agent's terms.
  hookwire::Verdict BrokerOffStep(hooklistener::PackFinding* finding, const hookwire::Event& evt,
                                  const hookwire::Verdict& scope_v, const hookwire::Verdict& pack_v);
  ApprovalStep BrokerOff();

  bool EnforcementLive() const;
  // The frame's cloud session id (hookSessionID); empty without one.
  std::string SessionID(const hookwire::Event& evt) const {
    return opts_.session_id ? opts_.session_id(evt) : std::string();
  }
  std::string PolicyHashInForce() const;

  EvalFailureCounts EvalFailures() const { return {panics_.load(), timeouts_.load()}; }
  // {"evaluator_panic": n, "evaluator_timeout": n}
  std::map<std::string, std::uint64_t> EvalFailureSnapshot() const;
  std::uint64_t DegradedNativeAsks() const { return degraded_native_ask_.load(); }
  // Shared with the running approval runtime's step.
  std::atomic<std::uint64_t>& DegradedNativeAskCounter() { return degraded_native_ask_; }
  const JudgePool& pool() const { return pool_; }

 private:
  packflag::State TenantFlag() const;
  void OnJudgePanic(const hookwire::Event& evt, const std::string& what);
  // The judgement from the judges' outcome (r holds their result on kDone).
  hooklistener::Judgement Conclude(JudgeRun run, JudgeResult r, const hookwire::Event& evt, const ApprovalStep& step);
  std::chrono::system_clock::time_point Now() const;
  hookwire::Verdict EvalFailedOutcome(const std::string& failure, const hookwire::Event& evt,
                                      std::shared_ptr<hooklistener::PackFinding>& finding, bool& use_broker_off);

  PipelineOptions opts_;
  JudgePool pool_;
  std::atomic<std::uint64_t> panics_{0};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint64_t> degraded_native_ask_{0};
};

// The scope judge's deny and ask sentence.
std::string ScopeDenialMessage(std::string_view tool, std::string_view decision, const scope::Violation& v);

}  // namespace tovra::hookverdict
