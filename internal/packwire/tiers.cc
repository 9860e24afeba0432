#include "internal/packwire/tiers.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tovra::packwire {
namespace {

template <class Pred>
bool AnyRule(const Pack& pack, Pred pred) {
  return std::any_of(pack.rules.begin(), pack.rules.end(), pred);
}

bool ClauseHasV4(const WordPattern& w) {
  return !w.args_all.empty() || !w.args_none.empty() || !w.args_seq.empty() || !w.arg_binds.empty() ||
         !w.env_binds.empty();
}

bool HasOSActionKind(const Match& m) {
  return !m.exec_binaries.empty() || !m.exec_argv_contains.empty() || !m.net_host_suffixes.empty();
}

// Keys of the feature groups above tier 1 as they stand in a body, each in
// quotes and followed directly by its colon.
constexpr std::string_view kTierMarkers[] = {
    "\"exec_binaries\":",  "\"exec_argv_contains\":", "\"net_host_suffixes\":", "\"applies_to\":",
    "\"grants_also\":",    "\"identification\":",     "\"command_words\":",     "\"tool_types\":",
    "\"pipeline\":",       "\"unreadable_args\":",    "\"exec_identities\":",   "\"exec_argv_tokens\":",
    "\"origin\":",
};

}  // namespace

bool HasV3Fields(const Pack& pack) {
  return AnyRule(pack, [](const Rule& r) { return !r.match.command_words.empty() || !r.match.tool_types.empty(); });
}

bool HasV4Fields(const Pack& pack) {
  return AnyRule(pack, [](const Rule& r) {
    const Match& m = r.match;
    return !m.pipeline.empty() ||
           std::find(m.tool_types.begin(), m.tool_types.end(), "unclassified") != m.tool_types.end() ||
           std::any_of(m.command_words.begin(), m.command_words.end(), ClauseHasV4);
  });
}

bool HasV5Fields(const Pack& pack) {
  return AnyRule(pack, [](const Rule& r) { return !r.unreadable_args.empty(); });
}

bool HasV6Fields(const Pack& pack) {
  return AnyRule(pack,
                 [](const Rule& r) { return !r.match.exec_identities.empty() || !r.match.exec_argv_tokens.empty(); });
}

bool HasOSActionFields(const Pack& pack) {
  if (pack.identification) return true;
  return AnyRule(pack, [](const Rule& r) {
    return HasOSActionKind(r.match) || !r.applies_to.empty() || !r.grants_also.empty();
  });
}

bool HasInheritedRuleFields(const Pack& pack) {
  return AnyRule(pack, [](const Rule& r) { return !r.origin.empty() || !r.mode.empty(); });
}

std::vector<std::string> MixedKindRules(const Pack& pack) {
  std::vector<std::string> out;
  for (const Rule& r : pack.rules) {
    const bool hook_only = !r.match.tools.empty() || !r.match.command_contains.empty();
    if (hook_only && HasOSActionKind(r.match)) out.push_back(r.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsTier1Body(std::string_view body, const Pack& pack) {
  if (HasV3Fields(pack) || HasV4Fields(pack) || HasV5Fields(pack) || HasV6Fields(pack) ||
      HasOSActionFields(pack) || HasInheritedRuleFields(pack)) {
    return false;
  }
  return std::none_of(std::begin(kTierMarkers), std::end(kTierMarkers),
                      [&](std::string_view marker) { return body.find(marker) != std::string_view::npos; });
}

}  // namespace tovra::packwire
