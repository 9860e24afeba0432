// What Codex itself says it will run. A handler in the user's hooks.json runs
// only once the user trusted it, and stops running when its declaration
// changes after that; handlers from a managed source run without the step.
// Codex's own hook list, not the file, therefore decides the Codex lanes,
// the trust map that lets the writer upgrade only declarations Codex has not
// trusted yet, and the explanation printed for inert or unlisted hooks.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codexhooks/probe.h"
#include "internal/errors/error.h"
#include "internal/onboard/result.h"
#include "internal/task/context.h"

namespace tovra::onboard {

// The preference domain of Codex's managed-preferences (MDM) profile.
inline constexpr std::string_view kCodexPreferenceDomain = "com.openai.codex";

// A handler's place in the user's hooks.json.
struct CodexHookSlot {
  std::string event;  // as registered, e.g. "PreToolUse"
  int group = 0;
  int index = 0;
  auto operator<=>(const CodexHookSlot&) const = default;
};
struct CodexSlotTrust {
  std::string status;
  std::string command;
};
using CodexTrustMap = std::map<CodexHookSlot, CodexSlotTrust>;

using CodexBinaryResolver = std::function<Result<std::string>(std::string_view home)>;
using CodexHookLister = std::function<Result<std::vector<codexhooks::HookEntry>>(
    const task::Context& ctx, std::string_view codex_path, std::string_view home)>;
// The package's resolver (ResolveHarnessBinary("codex", home)) and lister
// (the app-server probe). Tests only: replace them; an empty function
// restores the default. Not safe while another thread asks Codex.
void SetCodexBinaryResolverForTest(CodexBinaryResolver resolver);
void SetCodexHookListerForTest(CodexHookLister lister);

// Nothing when Codex cannot be found or does not answer.
std::optional<CodexTrustMap> CodexHookTrustFor(std::string_view home);
CodexTrustMap CodexHookTrust(const std::vector<codexhooks::HookEntry>& list, std::string_view hooks_path);
std::string SnakeCase(std::string_view text);

LaneCoverage CodexCoverage(std::string_view home, std::string_view config_toml);
// The TOML decodes and its top-level "otel" is a table.
bool CodexConfigHasOTel(std::string_view config_toml);
void ApplyCodexHookEntries(LaneCoverage& lanes, const std::vector<codexhooks::HookEntry>& list);
bool CodexEntryRuns(const codexhooks::HookEntry& entry);
std::string CodexInertState(const codexhooks::HookEntry& entry);

// The lines the coverage report prints for a hook lane that is unknown or
// (for Codex) inert.
std::vector<std::string> HookLaneDiagnosis(std::string_view harness, const LaneCoverage& lanes);
// The result misses nothing but the agent's trust step (or a hook list).
bool OnlyHookTrustIsMissing(const OnboardResult& result);

}  // namespace tovra::onboard
