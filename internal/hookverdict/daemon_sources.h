// The daemon's holders as the judges' sources: the active policy pack, the
// legacy cloud-policy evaluator and the scope tracker.
#pragma once

#include <memory>

#include "internal/cloud/enforcer.h"
#include "internal/drops/reason.h"
#include "internal/hookverdict/daemon_words.h"
#include "internal/hookverdict/inferred_paths.h"
#include "internal/hookverdict/sources.h"
#include "internal/intent/scope/tracker.h"
#include "internal/packlife/active_pack.h"
#include "internal/packwire/context.h"

namespace tovra::hookverdict {

// The drop of a frame whose hook words disagree with the daemon's.
const drops::Reason& HookWordsMismatch();

// The pack event of a hook frame, with the daemon's own command words.
packwire::Event PackEventOf(const hookwire::Event& evt, const DaemonWords& words, InferredPathsTally* inferred);

// The held pack as the pack judge's source: the frame's words are the
// daemon's own parse (counted per platform, a disagreement with the hook's
// counted as "hook_words_mismatch").
class ActivePackSource final : public PackSource {
 public:
  ActivePackSource(std::shared_ptr<const packlife::ActivePack> holder,
                   std::shared_ptr<CommandWordsTally> tally = nullptr,
                   std::shared_ptr<InferredPathsTally> inferred = nullptr,
                   std::shared_ptr<ResolvedProgramsTally> resolved = nullptr,
                   std::shared_ptr<ScriptReads> script = nullptr)
      : holder_(std::move(holder)),
        tally_(std::move(tally)),
        inferred_(std::move(inferred)),
        resolved_(std::move(resolved)),
        script_(std::move(script)) {}
  std::optional<PackAnswer> Evaluate(bool tenant_on, matcher::JudgeCapture* capture,
                                     const hookwire::Event& evt) const override;
  std::string HeldDigest() const override;
  bool EnforceLive(std::chrono::system_clock::time_point now, bool tenant_on) const override;

 private:
  std::shared_ptr<const packlife::ActivePack> holder_;
  std::shared_ptr<CommandWordsTally> tally_;
  std::shared_ptr<InferredPathsTally> inferred_;
  std::shared_ptr<ResolvedProgramsTally> resolved_;
  std::shared_ptr<ScriptReads> script_;
};

class EnforcerPolicy final : public LegacyPolicy {
 public:
  explicit EnforcerPolicy(std::shared_ptr<const cloud::Enforcer> e) : e_(std::move(e)) {}
  cloud::EnforcementResult Evaluate(std::string_view tool, std::string_view platform,
                                    std::string_view tool_input) const override {
    return e_->EvaluateInRepo(tool, platform, tool_input, "");
  }
  std::string Hash() const override { return e_->Hash(); }

 private:
  std::shared_ptr<const cloud::Enforcer> e_;
};

class TrackerScope final : public ScopeView {
 public:
  explicit TrackerScope(std::shared_ptr<const scope::Tracker> t) : t_(std::move(t)) {}
  const scope::Catalog* Catalog() const override { return t_->CatalogRef().get(); }
  scope::Scope ScopeOf(std::string_view sid) const override { return t_->ScopeOf(sid); }

 private:
  std::shared_ptr<const scope::Tracker> t_;
};

}  // namespace tovra::hookverdict
