// The Codex hold gate: whether one Codex pre-tool call may be held for a
// human. Codex only honours the wait when its tovra-hook entry is one the
// user cannot silently drop or shorten, and when the entry's timeout leaves
// room for the hold; every missing fact is a refusal reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codexhooks/managed_source.h"
#include "internal/codexhooks/probe.h"
#include "internal/codexhooks/trust_cache.h"
#include "internal/errors/error.h"
#include "pkg/hookwire/event.h"

namespace tovra::codexhooks {

// The agent-facing message of a refusal reason ("" for another word).
std::string_view CodexRefusalMessage(std::string_view reason);

// An empty transcript passes; otherwise it must lie under <home>/.codex.
bool TranscriptUnderHome(std::string_view transcript, std::string_view home);
// reaches: whether a hook command runs the hook program.
std::string EntriesRefusal(const std::vector<HookEntry>& entries, std::int64_t hold_budget_ms,
                           const std::function<bool(std::string_view)>& reaches);
// The account's home folder, by user name.
Result<std::string> DefaultHomeOf(std::string_view user);

struct GateOptions {
  std::function<Result<std::string>(std::string_view user)> home_of;  // empty: DefaultHomeOf
  std::shared_ptr<TrustCache> trust;
  std::shared_ptr<ManagedSource> managed;
  std::function<bool(std::string_view command)> reaches_tovra_hook;
};

class HoldGate {
 public:
  explicit HoldGate(GateOptions o);
  // "" when the call may be held or is not a Codex call; else the reason.
  std::string Refusal(const hookwire::Event& frame, std::string_view session_user) const;
  TrustCache* trust() const { return o_.trust.get(); }

 private:
  GateOptions o_;
};

}  // namespace tovra::codexhooks
