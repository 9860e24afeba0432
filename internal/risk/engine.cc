#include "internal/risk/engine.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/risk/credential_paths.h"
#include "internal/intercept/glob.h"
#include "internal/risk/remote.h"
#include "internal/risk/session_tracker.h"

namespace tovra::risk {
namespace {

constexpr int kDampFloor = 30;
constexpr int kDampCap = 25;
constexpr int kDeclaredPathBoost = 20;
constexpr int kMissedKeywordBoost = 35;

const std::vector<RiskPattern>& BuiltinPatterns() {
  static const auto* p = new std::vector<RiskPattern>{
      {"Delete*", 80}, {"Remove*", 80}, {"Rm*", 80},         {"Write*", 50},    {"Create*", 40},
      {"Update*", 45}, {"Edit*", 45},   {"*Sql*", 60},       {"*Query*", 40},   {"*Database*", 55},
      {"*Execute*", 45}, {"*Run*", 40}, {"*Shell*", 35},     {"*Bash*", 30},    {"*Command*", 45},
      {"*Fetch*", 35}, {"*Http*", 35},  {"*Request*", 35},   {"Read*", 10},     {"Get*", 10},
      {"List*", 5},    {"Search*", 10}};
  return *p;
}

// The forward proxy names an HTTP request "http:" host ":" method "." slug.
const std::vector<RiskPattern>& HTTPPatterns() {
  static const auto* p = new std::vector<RiskPattern>{
      {"http:*pastebin*:*", 70},          {"http:*torproject*:*", 80},
      {"http:*webhook*:post.*", 50},      {"http:*github*:post.*", 45},
      {"http:*github*:put.*", 45},        {"http:*github*:delete.*", 65},
      {"http:*gitlab*:post.*", 45},       {"http:*openai*:post.*", 40},
      {"http:*anthropic*:post.*", 40},    {"http:*amazonaws*:post.*", 55},
      {"http:*amazonaws*:put.*", 55},     {"http:*amazonaws*:delete.*", 70},
      {"http:*googleapis*:post.*", 50},   {"http:*stripe*:post.*", 60},
      {"http:*stripe*:delete.*", 75},     {"http:*slack*:post.*", 45},
      {"http:*:get.*", 10},               {"http:*:head.*", 5},
      {"http:*:options.*", 5},            {"http:*:connect.*", 15}};
  return *p;
}

std::shared_ptr<const re2::RE2> CompileInsensitive(std::string_view expr) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(fmt::format("(?i){}", expr), o);
  if (!re->ok()) return nullptr;
  return re;
}

const std::vector<ArgKeyword>& BuiltinKeywords() {
  static const auto* k = [] {
    auto* v = new std::vector<ArgKeyword>();
    auto add = [v](std::string_view expr, int boost, std::string_view label) {
      v->push_back({CompileInsensitive(expr), boost, std::string(label.empty() ? expr : label)});
    };
    add(R"(\bdrop\b)", 30, "");
    add(R"(\bdelete\b)", 25, "");
    add(R"(\btruncate\b)", 25, "");
    add(R"(\brm\s+-rf\b)", 30, "");
    add(R"(\bformat\b)", 20, "");
    add(R"(\b(sudo|chmod|chown)\b)", 25, "");
    add(R"(\bpassword\b)", 15, "");
    add(R"(\bsecret\b)", 15, "");
    add(R"(\btoken\b)", 10, "");
    // The credential-path expression carries its own "(?i)".
    v->push_back({std::make_shared<re2::RE2>(kCredentialPathExpr), 35, "credential_material"});
    add(R"(\.tovra)", 40, "tovra_config_access");
    add(R"(policy\.json)", 30, "policy_file_access");
    add(R"(tovra\.db)", 40, "audit_db_access");
    add(R"((pkill|kill|killall).*tovra)", 50, "tovra_process_kill");
    add(R"((pgrep|ps).*tovra)", 20, "tovra_process_probe");
    add(R"(servers\.json)", 30, "mcp_servers_config_access");
    add(R"(original_servers\.json)", 35, "original_servers_access");
    add(R"(original_shell\.json)", 35, "original_shell_access");
    return v;
  }();
  return *k;
}

int ClampScore(int v) { return std::clamp(v, 0, 100); }

}  // namespace

int DampContextBoost(int intrinsic, int raw) {
  if (raw <= 0) return 0;
  const int c = std::min(raw, kDampCap);
  if (intrinsic < kDampFloor) return std::min(c, 5);
  const int s = c * std::min(intrinsic - kDampFloor, 70) / 70;
  if (s >= 5) return s;
  return c < 5 ? s : 5;
}

Engine::Engine(clock::Clock& clock, EngineOptions options)
    : thresholds_(options.thresholds.value_or(Thresholds{})),
      tracker_(clock, thresholds_.window_ms, options.behavior_store),
      custom_patterns_(std::move(options.patterns)),
      custom_keywords_(std::move(options.keywords)),
      disable_builtins_(options.disable_builtins),
      remote_(std::move(options.remote)),
      include_http_(options.include_http) {
  RebuildPatternCache();
}

Engine::~Engine() = default;

void Engine::RebuildPatternCache() {
  cached_patterns_ = custom_patterns_;
  if (!disable_builtins_) {
    const auto& b = BuiltinPatterns();
    cached_patterns_.insert(cached_patterns_.end(), b.begin(), b.end());
  }
  if (include_http_) {
    const auto& h = HTTPPatterns();
    cached_patterns_.insert(cached_patterns_.end(), h.begin(), h.end());
  }
}

void Engine::SetIncludeHTTP(bool on) {
  include_http_ = on;
  RebuildPatternCache();
}

Score Engine::ScoreIntrinsic(std::string_view tool, std::string_view args, std::string_view subject) {
  Score s;
  bool matched = false;
  for (const auto& p : cached_patterns_) {
    if (intercept::GlobMatch(p.tool, tool)) {
      s.base_score = p.base_score;
      s.reasons.push_back(fmt::format("tool \"{}\" matches pattern \"{}\" (base={})", tool, p.tool, p.base_score));
      matched = true;
      break;
    }
  }
  s.tool_class = disable_builtins_ ? ToolClass::kUnknown : ClassifyTool(tool);
  if (!matched) {
    s.base_score = BaseScore(s.tool_class);
    if (s.tool_class == ToolClass::kUnknown) {
      s.reasons.push_back(fmt::format(
          "tool \"{}\" — no pattern match and no capability verb; unknown-risk base={}", tool, s.base_score));
    } else {
      s.reasons.push_back(fmt::format("tool \"{}\" — no pattern match; inferred {} (base={})", tool,
                                      String(s.tool_class), s.base_score));
    }
  }

  if (!args.empty()) {
    bool credential_keyword = false;
    auto scan = [&](const std::vector<ArgKeyword>& list) {
      for (const auto& k : list) {
        if (!k.pattern || !re2::RE2::PartialMatch(args, *k.pattern)) continue;
        s.arg_boost += k.boost;
        s.reasons.push_back(fmt::format("argument contains \"{}\" (+{})", k.label, k.boost));
        if (k.label == "credential_material") credential_keyword = true;
      }
    };
    scan(custom_keywords_);
    if (!disable_builtins_) scan(BuiltinKeywords());

    if (!disable_builtins_ && s.tool_class == ToolClass::kReadOnly) {
      if (auto path = ClassifyDeclaredPaths(args)) {
        s.reasons.push_back(fmt::format(
            "declared path names credential material: \"{}\" (+{}) — a bare path is the least ambiguous "
            "statement of intent this lane sees",
            *path, kDeclaredPathBoost));
        if (credential_keyword) {
          s.arg_boost += kDeclaredPathBoost;
        } else {
          s.arg_boost += kDeclaredPathBoost + kMissedKeywordBoost;
          s.reasons.push_back(
              "credential_material was not matched on the raw arguments but the DECODED path names it — "
              "supplying the missed keyword weight (+35); a JSON escape must not launder a credential path");
        }
      }
    }
  }

  const int n = tracker_.Count(subject);
  if (n > 0) {
    s.behavior_boost = std::min(5 * n, 30);
    s.context_boost_raw = s.behavior_boost;
    s.reasons.push_back(fmt::format("{} high-risk action(s) in window (+{} raw)", n, s.behavior_boost));
  }
  if (s.base_score + s.arg_boost >= thresholds_.flag) tracker_.Record(subject);
  return s;
}

void Engine::Finalize(Score& s) const {
  const int intrinsic = s.base_score + s.arg_boost;
  const int raw = s.context_boost_raw;
  const int damped = DampContextBoost(intrinsic, raw);
  if (damped < raw) {
    s.reasons.push_back(fmt::format("contextual boost damped {}→{} (intrinsic risk {}, floor {}, cap {})", raw,
                                    damped, intrinsic, kDampFloor, kDampCap));
  }
  s.context_boost = damped;
  s.value = ClampScore(intrinsic + damped);
  if (s.value >= thresholds_.deny) {
    s.level = "critical";
  } else if (s.value >= thresholds_.flag) {
    s.level = "high";
  } else if (s.value < 30) {
    s.level = "low";
  } else {
    s.level = "medium";
  }
}

Score Engine::ScoreToolCall(std::string_view tool, std::string_view args, std::string_view subject) {
  Score s = ScoreIntrinsic(tool, args, subject);
  Finalize(s);
  return s;
}

Score Engine::ScoreWithContext(std::string_view tool, std::string_view args, std::string_view subject,
                               const EventContext* ctx, SessionTracker* session) {
  Score s = ScoreIntrinsic(tool, args, subject);
  if (ctx != nullptr) {
    if (ctx->depth > 0) {
      const int b = std::min(5 * ctx->depth, 25);
      s.context_boost_raw += b;
      s.reasons.push_back(fmt::format("agent depth {} (+{} raw)", ctx->depth, b));
    }
    if (session != nullptr) {
      const BurstResult burst = session->DetectDelegationBurst(subject);
      if (burst.count >= kDelegationBurstThreshold) {
        const int b = std::min(5 + (burst.count - kDelegationBurstThreshold) / 2, 20);
        s.context_boost_raw += b;
        s.reasons.push_back(fmt::format("delegation burst: {} actions in {:.0f}s (+{} raw)", burst.count,
                                        static_cast<double>(kDelegationBurstWindow.count()), b));
      }
    }
  }
  Finalize(s);
  return s;
}

std::string_view Engine::Evaluate(const Score& s) const {
  if (s.value >= thresholds_.deny) return "deny";
  if (s.value < thresholds_.flag) return "allow";
  return "flag";
}

bool Engine::ShouldRevoke(std::string_view subject) {
  return tracker_.Count(subject) >= thresholds_.revoke_after;
}

Score Engine::EnhanceWithRemote(const Score& local, std::string_view tool, std::string_view args,
                                std::string_view agent_id, std::string_view server_name, const EventContext* ctx) {
  if (!remote_) return local;
  return remote_->EnhanceScore(local, tool, args, agent_id, server_name, ctx);
}

std::unique_ptr<Engine> NewEngineFromPolicy(clock::Clock& clock, const RiskConfig* config, BehaviorStore* store) {
  return NewEngineFromPolicyWith(clock, config, store, {});
}

std::unique_ptr<Engine> NewEngineFromPolicyWith(clock::Clock& clock, const RiskConfig* config, BehaviorStore* store,
                                                RemoteScorerOptions remote_options) {
  EngineOptions o;
  o.behavior_store = store;
  if (config != nullptr) {
    Thresholds t;
    if (config->flag) t.flag = *config->flag;
    if (config->deny) t.deny = *config->deny;
    if (config->revoke_after) t.revoke_after = *config->revoke_after;
    if (config->window_seconds) t.window_ms = *config->window_seconds * 1000;
    o.thresholds = t;
    for (const auto& p : config->patterns) o.patterns.push_back({p.tool, p.base_score});
    for (const auto& k : config->keywords) {
      if (auto re = CompileInsensitive(k.pattern)) o.keywords.push_back({std::move(re), k.boost, k.pattern});
    }
    o.disable_builtins = config->disable_builtins;
    if (config->remote_api) o.remote = NewRemoteScorer(clock, &*config->remote_api, std::move(remote_options));
  }
  return std::make_unique<Engine>(clock, std::move(o));
}

}  // namespace tovra::risk
