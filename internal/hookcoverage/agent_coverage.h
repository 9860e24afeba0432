// Agent coverage for the health record beyond the hook lane: the exec
// enforcement state (always "unsupported" on this platform; the decision
// table is kept whole for the platforms that have it), the network policy
// lane, whether command-word and tool-type pack rules reach this daemon, the
// identified agent trees with a coverage verdict each, and the detected
// agent platforms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::hookcoverage {

inline constexpr int kPackWire = 6;
inline constexpr int kMinWordsPackWire = 3;

struct AgentCoverageInputs {
  bool acked = false;
  bool fresh = false;
  std::string exec_warden;  // the last acknowledged report's word
  std::optional<std::vector<std::string>> capabilities;
  bool exec_warden_auth = false;
  std::string daemon_version;
  int pack_wire = kPackWire;
  std::string goos = "windows";
};

struct WordsRules {
  int pack_wire = 0;
  int min_pack_wire = kMinWordsPackWire;
  std::string state;
  int inactive_daemons = 0;
  std::string note;
  bool operator==(const WordsRules&) const = default;
};

struct AgentCoverage {
  std::string exec_warden, exec_warden_reason;
  bool extension_acked = false, extension_ack_fresh = false;
  bool capabilities_declared = false;
  std::vector<std::string> extension_capabilities;
  std::string network_lane = "absent";
  std::string network_lane_reason = "no network policy lane in this build";
  WordsRules words_rules;
  std::string daemon_version;
  std::int64_t adopted_trees = 0, kernel_covered_trees = 0, ui_acting_trees = 0;
  bool operator==(const AgentCoverage&) const = default;
};

// One identified agent tree, as far as this block reads and fills it.
struct AgentTree {
  std::string adopted_at;  // RFC 3339
  std::vector<std::string> ui_access;
  std::string label_source, label_platform, label_display, model_host, root_exe;
  std::int64_t root_pid = 0;
  std::string coverage;  // filled here
};

std::pair<std::string, std::string> DeriveExecWarden(const AgentCoverageInputs& in);
AgentCoverage DeriveAgentCoverage(const AgentCoverageInputs& in);
std::string MarshalAgentCoverage(const AgentCoverage& c);
std::string TreeCoverage(std::optional<std::chrono::system_clock::time_point> adopted,
                         std::chrono::system_clock::time_point now, const AgentCoverage& block);
void FinishTreeCoverage(std::vector<AgentTree>& trees, AgentCoverage& block, std::chrono::system_clock::time_point now);
std::vector<std::string> BehaviouralDetected(const std::vector<AgentTree>& trees);
// The union of the sources (an absent one contributes nothing), empty names
// skipped, each name once, sorted.
struct LiveSession {
  std::string platform, state;
};
std::vector<std::string> DetectedPlatforms(const std::optional<std::vector<std::string>>& registry,
                                           const std::optional<std::vector<LiveSession>>& sessions,
                                           const std::vector<std::string>& otel_platforms,
                                           const std::vector<std::string>& behavioural);

}  // namespace tovra::hookcoverage
