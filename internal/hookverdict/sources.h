// What the hook judges ask: the active policy pack, the legacy cloud policy
// and the session scope, each behind a small interface so that the daemon
// plugs in its holders and tests plug in fakes. Every source is safe for
// concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/axrmap/mapped.h"
#include "internal/cloud/enforcement_result.h"
#include "internal/intent/matcher/records.h"
#include "internal/intent/scope/catalog.h"
#include "internal/intent/scope/scope.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookverdict {

// One evaluation of a frame against the held pack.
struct PackAnswer {
  cloud::EnforcementResult res;
  // The signed pack's effective mode for the picked finding is "enforce".
  bool gate_enforce = false;
  bool expired = false;
  std::string digest;
};

class PackSource {
 public:
  virtual ~PackSource() = default;
  // None when no pack is held. Fills the capture's word fields when given.
  virtual std::optional<PackAnswer> Evaluate(bool tenant_on, matcher::JudgeCapture* capture,
                                             const hookwire::Event& evt) const = 0;
  // The held pack's digest; empty without one.
  virtual std::string HeldDigest() const = 0;
  // A signed, unexpired pack whose enforcement is live: its own mode
  // "enforce" with the tenant flag on, or an inherited rule in mode
  // "enforce".
  virtual bool EnforceLive(std::chrono::system_clock::time_point now, bool tenant_on) const = 0;
};

// Script read, as the pack judge drives it: a read started for a live
// frame's command and judged after the pack's own evaluation.
class ScriptReads {
 public:
  virtual ~ScriptReads() = default;
  // A handle when the command runs a script file; null otherwise.
  virtual std::shared_ptr<void> StartRead(const hookwire::Event& evt, bool words_parsed,
                                          const std::vector<hookwire::CommandWord>& words) = 0;
  virtual std::optional<cloud::ScriptReadResult> ApplyRead(const std::shared_ptr<void>& handle,
                                                           const hookwire::Event& evt) = 0;
};

class LegacyPolicy {
 public:
  virtual ~LegacyPolicy() = default;
  virtual cloud::EnforcementResult Evaluate(std::string_view tool, std::string_view platform,
                                            std::string_view tool_input) const = 0;
  virtual std::string Hash() const = 0;
};

class ScopeView {
 public:
  virtual ~ScopeView() = default;
  // May be null: no catalogue, empty roots.
  virtual const scope::Catalog* Catalog() const = 0;
  virtual scope::Scope ScopeOf(std::string_view session_id) const = 0;
  virtual std::pair<bool, std::optional<scope::Violation>> Permits(const scope::Scope& s,
                                                                    const scope::Action& a) const {
    return scope::Permits(s, a);
  }
};

// The catalogue's roots (cwd, home, temp dir); all empty without one.
inline scope::Catalog::RootSet CatalogRoots(const scope::Catalog* cat) {
  return cat != nullptr ? cat->Roots() : scope::Catalog::RootSet{};
}

// A mapped record as the scope judge checks it: with its display path and
// host, neither inherited nor a descendant's, raised by the catalogue.
inline scope::Action ScopeAction(const scope::Catalog* cat, const axrmap::Mapped& m) {
  return scope::RaiseByCatalog(cat, scope::Action{m.record, m.display.path, m.display.url_host, false, false});
}

}  // namespace tovra::hookverdict
