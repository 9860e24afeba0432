// The risk engine: scores a tool call 0 to 100 from its tool name, its
// arguments and the subject's recent behaviour, with a level and the reasons
// in contribution order. Read-only after construction (SetIncludeHTTP aside)
// and safe from many threads; the behaviour tracker has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/risk/behavior_tracker.h"
#include "internal/risk/config.h"
#include "internal/risk/tool_class.h"

namespace re2 {
class RE2;
}

namespace tovra::risk {

class SessionTracker;
class RemoteScorer;

struct Thresholds {
  int flag = 60;
  int deny = 85;
  int revoke_after = 5;
  std::int64_t window_ms = 300000;
};

struct RiskPattern {
  std::string tool;  // glob over tool names
  int base_score = 0;
};

struct ArgKeyword {
  std::shared_ptr<const re2::RE2> pattern;  // case-insensitive
  int boost = 0;
  std::string label;
};

// What a remote risk API added to a score.
struct RemoteEnrichment {
  std::string event_id;
  std::string scoring_source;
  std::vector<std::string> compliance_refs;
  std::vector<std::string> behavioral_flags;
  std::string score_decomposition;  // raw JSON object; empty when absent
  std::optional<double> gnn_score;
  std::optional<double> confidence;
  std::vector<std::string> mitigations;
};

struct Score {
  int value = 0;
  int base_score = 0;
  int arg_boost = 0;
  int behavior_boost = 0;
  int context_boost = 0;
  int context_boost_raw = 0;
  std::string level;
  ToolClass tool_class = ToolClass::kUnknown;
  std::vector<std::string> reasons;
  std::shared_ptr<const RemoteEnrichment> remote_enrichment;
};

struct EventContext {
  std::string agent_id;
  std::string agent_name;
  std::string agent_type;
  std::string server_name;
  std::string transport;
  bool is_verified = false;
  std::string tool_name;
  std::vector<std::string> preceding_actions;
  std::string session_id;
  std::string canonical_action;
  std::string trace_id;
  int depth = 0;
  std::string parent_agent_id;
  std::string root_agent_id;
  bool spawn_detected = false;
};

struct EngineOptions {
  std::optional<Thresholds> thresholds;
  std::vector<RiskPattern> patterns;
  std::vector<ArgKeyword> keywords;
  bool disable_builtins = false;
  BehaviorStore* behavior_store = nullptr;  // must outlive the engine
  std::shared_ptr<const RemoteScorer> remote;
  bool include_http = false;
};

class Engine {
 public:
  // clock must outlive the engine.
  Engine(clock::Clock& clock, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Turns the HTTP patterns on or off; only before the engine is shared.
  void SetIncludeHTTP(bool on);

  Score ScoreToolCall(std::string_view tool, std::string_view args, std::string_view subject);
  // ctx and session may be null; without ctx no context boost applies.
  Score ScoreWithContext(std::string_view tool, std::string_view args, std::string_view subject,
                         const EventContext* ctx, SessionTracker* session);

  // "deny", "flag" or "allow".
  std::string_view Evaluate(const Score& s) const;
  bool ShouldRevoke(std::string_view subject);
  const Thresholds& GetThresholds() const { return thresholds_; }
  const RemoteScorer* remote() const { return remote_.get(); }

  // The remote scorer's result when one is configured, else local unchanged.
  Score EnhanceWithRemote(const Score& local, std::string_view tool, std::string_view args,
                          std::string_view agent_id, std::string_view server_name,
                          const EventContext* ctx);

 private:
  Score ScoreIntrinsic(std::string_view tool, std::string_view args, std::string_view subject);
  void Finalize(Score& s) const;
  void RebuildPatternCache();

  Thresholds thresholds_;
  BehaviorTracker tracker_;
  std::vector<RiskPattern> custom_patterns_;
  std::vector<ArgKeyword> custom_keywords_;
  bool disable_builtins_ = false;
  std::shared_ptr<const RemoteScorer> remote_;
  bool include_http_ = false;
  std::vector<RiskPattern> cached_patterns_;
};

// An engine from the policy's risk block (null: all defaults). A keyword that
// does not compile is dropped; "risk_api" builds the remote scorer.
std::unique_ptr<Engine> NewEngineFromPolicy(clock::Clock& clock, const RiskConfig* config,
                                            BehaviorStore* store = nullptr);

// Damped contextual boost for intrinsic risk i and raw boost r.
int DampContextBoost(int intrinsic, int raw);

}  // namespace tovra::risk
