// The daemon's wiring of detection: the step-1 parts, the exfiltration
// allow-list and the unverified-suppression observer, the trust boundary of
// step 6 with its feed, the hook lane's declared intents, and the health
// blocks "divergence_attrition", "join_lane" and "trust_boundary".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/daemon_config.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/dashboard/health_record.h"
#include "internal/divergence/taint.h"
#include "internal/hooklistener/intent.h"
#include "internal/hookrecord/sender.h"

namespace tovra::daemon {

class DaemonApp;

inline constexpr auto kDetectionDedupTTL = std::chrono::minutes(15);
inline constexpr auto kKernelDenyDedupTTL = std::chrono::seconds(60);
inline constexpr auto kSuppressionLogInterval = std::chrono::minutes(5);
inline constexpr std::size_t kSuppressionLogHosts = 1024;

// Step 1: the intent registry, the taint tracker (with the allow-list and
// the observer), the subprocess detector, the approval tracker and the four
// filters, into parts.detection.
void BuildDetection(DaemonParts& parts, const cloud::DaemonConfig* config);

// The control plane's own ingest and API hosts and the operator's Azure
// OpenAI resources, exactly, beside the suppression-safe provider hosts.
divergence::HostTest ExfilSuppressionAllowlist(const cloud::DaemonConfig* config);
// Counts one "exfil_suppressed"/"provider_name_chosen_by_process" for
// "NET_CONNECT"; logs at most once per host per 5 minutes.
void RecordUnverifiedSuppression(std::string_view host);

// Step 6: the trust boundary, the trust oracle over it, the lineage resolver
// of the taint tracker and the ancestry resolver of the subprocess detector
// over the process identity registry, and the boundary's hook set.
void WireDetectionBoundary(DaemonParts& parts);
// The boundary's feed: an exec event (with the current hook set) and an exit.
void ObserveBoundaryExec(const DetectionParts& d, std::int64_t pid, std::int64_t ppid, std::string_view exe,
                         const std::vector<std::string>& argv, bool agent_root);
void ObserveBoundaryExit(const DetectionParts& d, std::int64_t pid);

// The hook lane's declared intent of a frame; whether one was recorded.
bool RecordHookDeclaredIntent(DaemonApp& app, std::string_view cloud_session_id,
                              const hooklistener::HookIntentEnvelope& env, hookrecord::AnchorClass anchor_class);

// The attrition source over the detection ledger and the boundary's block.
void WireDetectionHealth(const DaemonParts& parts, dashboard::HealthProviders& p);

}  // namespace tovra::daemon
