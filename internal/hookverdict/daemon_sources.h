// The daemon's holders as the judges' sources: the active policy pack, the
// legacy cloud-policy evaluator and the scope tracker.
#pragma once

#include <memory>

#include "internal/cloud/enforcer.h"
#include "internal/hookverdict/sources.h"
#include "internal/intent/scope/tracker.h"
#include "internal/packlife/active_pack.h"
#include "internal/packwire/context.h"

namespace tovra::hookverdict {

// The pack event of a hook frame, with the words the hook program parsed.
packwire::Event PackEventOf(const hookwire::Event& evt);

class ActivePackSource final : public PackSource {
 public:
  explicit ActivePackSource(std::shared_ptr<const packlife::ActivePack> holder) : holder_(std::move(holder)) {}
  std::optional<PackAnswer> Evaluate(bool tenant_on, matcher::JudgeCapture* capture,
                                     const hookwire::Event& evt) const override;
  std::string HeldDigest() const override;
  bool EnforceLive(std::chrono::system_clock::time_point now, bool tenant_on) const override;

 private:
  std::shared_ptr<const packlife::ActivePack> holder_;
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
