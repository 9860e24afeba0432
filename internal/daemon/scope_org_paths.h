// The daemon's shadow scope compiler: the sensitivity catalogue over the
// resolved roots and the per-session scope tracker (4096 sessions, 256
// frames, 24 hours), unless TOVRA_SCOPE_COMPILER is "0"; and the feed of the
// organisation's sensitive-path rules into its catalogue.
#pragma once

#include <memory>
#include <vector>

#include "internal/cloud/policy_rule.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/intent/dogfood/capture.h"
#include "internal/daemon/scope_roots.h"
#include "internal/intent/scope/tracker.h"

namespace tovra::daemon {

inline constexpr int kScopeMaxSessions = 4096;
inline constexpr int kScopeMaxFrames = 256;
inline constexpr std::chrono::hours kScopeTTL{24};

// The tracker over roots, with its "scope compiler enabled (SHADOW MODE ...)"
// line; null when the environment switches the compiler off.
std::shared_ptr<scope::Tracker> BuildScopeCompiler(const ScopeRoots& roots);

// Replaces the catalogue's org rules with entries (or, without a tracker,
// counts each as ignored), logs what was applied and refused.
void ApplyOrgSensitivePaths(scope::Tracker* tracker, const std::vector<cloud::SensitivePath>& entries);

// Installs a user-home table for the path classifier (the set_user_homes slot).
void InstallPathClassifierHomes(UserHomes homes);

// Step 12: the scope compiler over roots (parts.scope_tracker), the intent
// emitters (parts.intent_events, enqueueing through the hub's forwarder) and,
// unless already set, the apply_org_sensitive_paths slot.
void WireIntentRecords(DaemonParts& parts, const ScopeRoots& roots);

// The corpus's masker: the classification engine's masking of a text; null
// without an engine.
dogfood::MaskFn CorpusMasker(const DaemonParts& parts);

}  // namespace tovra::daemon
