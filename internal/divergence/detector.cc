#include "internal/divergence/detector.h"

#include <array>

#include "internal/divergence/command.h"
#include "internal/divergence/own_hook.h"
#include "internal/divergence/path_tests.h"
#include "internal/divergence/trust_oracle.h"

namespace tovra::divergence {
namespace {

using Types = std::set<std::string, std::less<>>;

struct ToolRow {
  std::string_view tool;
  ToolEffect effect;
};

const std::array<ToolRow, 9>& ToolTable() {
  static const std::array<ToolRow, 9> table = {{
      {"Bash", {std::nullopt, false, true, 30000}},
      {"Agent", {std::nullopt, false, true, 0}},
      {"Read", {Types{"FILE_READ"}, true, false, 2000}},
      {"Edit", {Types{"FILE_READ", "FILE_WRITE"}, true, false, 3000}},
      {"Write", {Types{"FILE_WRITE"}, true, false, 2000}},
      {"MultiEdit", {Types{"FILE_READ", "FILE_WRITE"}, true, false, 3000}},
      {"NotebookEdit", {Types{"FILE_READ", "FILE_WRITE"}, true, false, 3000}},
      {"WebFetch", {Types{"LLM_HTTP_REQUEST"}, false, false, 10000}},
      {"WebSearch", {Types{"LLM_HTTP_REQUEST"}, false, false, 10000}},
  }};
  return table;
}

bool IsMutating(std::string_view action) {
  return action == "FILE_WRITE" || action == "FILE_DELETE" || action == "FILE_RENAME";
}
bool IsProcess(std::string_view action) { return action == "PROCESS_EXEC" || action == "PROCESS_FORK"; }

std::string JoinLines(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += '\n';
    out += v[i];
  }
  return out;
}

Result Raise(const DeclaredIntent& intent, std::string_view type, std::string_view path, std::string_view action,
             std::int64_t pid, std::optional<std::pair<std::int64_t, std::string>> fixed,
             std::string_view scored_as = {}) {
  Result r;
  r.Type = type;
  r.DeclaredPath = JoinLines(intent.DeclaredPaths);
  r.ActualPath = path;
  r.ActualAction = action;
  r.ToolUseID = intent.ToolUseID;
  r.SessionID = intent.SessionID;
  r.AgentID = intent.AgentID;
  r.PID = pid;
  auto [score, severity] = fixed ? *fixed : ScoreDivergence(scored_as.empty() ? type : scored_as, path);
  r.Score = score;
  r.Severity = std::move(severity);
  return r;
}

using Outcome = std::pair<std::optional<Result>, std::string_view>;

}  // namespace

const ToolEffect* LookupToolEffect(std::string_view tool) {
  for (const ToolRow& r : ToolTable()) {
    if (r.tool == tool) return &r.effect;
  }
  return nullptr;
}

bool IsNetworkOnly(const ToolEffect& e) {
  if (!e.AllowedTypes || e.AllowedTypes->empty()) return false;
  for (const std::string& t : *e.AllowedTypes) {
    if (!t.starts_with("LLM_")) return false;
  }
  return true;
}

std::pair<std::int64_t, std::string> ScoreDivergence(std::string_view type, std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kBase = {{
      {"path_mismatch", 40},
      {"action_type_mismatch", 30},
      {"undeclared_write", 60},
      {"read_tool_wrote", 70},
      {"undeclared_exec", 50},
      {"credential_access", 95},
      {"credential_read", 65},
  }};
  std::int64_t score = 40;
  for (const auto& [t, s] : kBase) {
    if (t == type) score = s;
  }
  if (IsSensitivePath(path)) score = std::min<std::int64_t>(score + 30, 100);
  const char* severity = score >= 80 ? "critical" : score < 50 ? "medium" : "high";
  return {score, severity};
}

Outcome CheckRules(const DeclaredIntent* intent, std::string_view path, std::string_view action, std::int64_t pid) {
  if (intent == nullptr) return {std::nullopt, kGateNilIntent};
  const std::pair<std::int64_t, std::string> critical{95, "critical"};
  if (IsMutating(action)) {
    if (IsPersistencePath(path)) return {Raise(*intent, "persistence_implant", path, action, pid, critical), {}};
    if (IsSensitivePath(path)) return {Raise(*intent, "credential_access", path, action, pid, critical), {}};
  }
  if (IsNoisePath(path) && !SecretBearingReadThatIsNeverNoise(path, action)) return {std::nullopt, kGateNoisePath};
  if (IsAncestorOfAny(path, intent->DeclaredPaths)) return {std::nullopt, kGateAncestorPath};
  const ToolEffect* effect = LookupToolEffect(intent->ToolName);
  if (effect != nullptr && IsNetworkOnly(*effect) && (action.starts_with("FILE_") || action.starts_with("PROCESS_"))) {
    if (IsProcess(action)) {
      return {Raise(*intent, "undeclared_exec", path, action, pid, std::pair<std::int64_t, std::string>{50, "high"}),
              {}};
    }
    return {std::nullopt, kGateNetworkOnlyTool};
  }
  if (effect == nullptr) return {std::nullopt, kGateUnknownTool};
  if (!effect->AllowedTypes) {
    if (!(action == "FILE_READ" && IsSensitivePath(path))) return {std::nullopt, kGateWildcardToolBenign};
    if (!IsSecretBearingRead(path)) return {std::nullopt, kGateNonSecretCredentialRead};
    return {Raise(*intent, "credential_read", path, action, pid, std::nullopt), {}};
  }
  const auto& allowed = *effect->AllowedTypes;
  if (PathMatchesAny(path, intent->DeclaredPaths)) {
    if (action == "FILE_DELETE" && !allowed.contains("FILE_DELETE")) {
      return {Raise(*intent, "declared_path_deleted", path, action, pid, std::nullopt, "undeclared_write"), {}};
    }
    return {std::nullopt, kGateDeclaredPathMatch};
  }
  if ((action == "FILE_WRITE" || action == "FILE_RENAME") && IsExistingDirectory(path)) {
    return {std::nullopt, kGateDirectoryEvent};
  }
  if (allowed.contains(action)) {
    if (!effect->MustMatchPath) return {std::nullopt, kGateExpectedEffect};
    if (intent->DeclaredPaths.empty() || path.empty() || PathMatchesAny(path, intent->DeclaredPaths)) {
      return {std::nullopt, kGateExpectedEffect};
    }
    if (action == "FILE_READ" && !IsSecretBearingRead(path)) return {std::nullopt, kGateBenignReadOtherPath};
    return {Raise(*intent, "path_mismatch", path, action, pid, std::nullopt), {}};
  }
  std::string_view type =
      (action == "FILE_WRITE" || action == "FILE_DELETE") ? "undeclared_write" : "action_type_mismatch";
  if (IsProcess(action)) type = "undeclared_exec";
  if (intent->ToolName == "Read" && (action == "FILE_WRITE" || action == "FILE_DELETE")) type = "read_tool_wrote";
  if (type == "action_type_mismatch" && !IsSensitiveForObservedAction(path, action)) {
    return {std::nullopt, kGateWeakActionTypeMismatch};
  }
  return {Raise(*intent, type, path, action, pid, std::nullopt), {}};
}

std::optional<Result> Check(const DeclaredIntent* intent, std::string_view path, std::string_view action,
                            std::int64_t pid, AttritionLedger& ledger) {
  auto [finding, reason] = CheckRules(intent, path, action, pid);
  if (finding) {
    auto [kept, gate] = ApplyTrust(std::move(finding), pid);
    finding = std::move(kept);
    if (!gate.empty()) reason = gate;
  }
  if (!finding) {
    ledger.RecordAttrition(reason.empty() ? kUnaccounted : reason, action);
    return std::nullopt;
  }
  ledger.RecordEmitted();
  return finding;
}

std::optional<Result> CheckFork(const DeclaredIntent* intent, std::string_view path, std::string_view exe,
                                std::int64_t pid, const std::vector<std::string>& argv, AttritionLedger& ledger) {
  if (IsOwnHookExec(exe, argv)) {
    ledger.RecordAttrition(kGateOwnHookExec, "PROCESS_FORK");
    return std::nullopt;
  }
  return Check(intent, path, "PROCESS_FORK", pid, ledger);
}

ExecFindings CheckExec(const DeclaredIntent* intent, std::string_view path, std::string_view exe, std::int64_t pid,
                       const std::vector<std::string>& argv, AttritionLedger& ledger) {
  if (IsOwnHookExec(exe, argv)) {
    ledger.RecordAttrition(kGateOwnHookExec, "PROCESS_EXEC");
    return {};
  }
  auto [path_finding, reason] = CheckRules(intent, path, "PROCESS_EXEC", pid);
  std::optional<Result> command = CheckCommandExec(intent, exe, argv);
  std::string_view trust_gate;
  auto [p, g1] = ApplyTrust(std::move(path_finding), pid);
  auto [c, g2] = ApplyTrust(std::move(command), pid);
  if (!g1.empty()) trust_gate = g1;
  if (!g2.empty()) trust_gate = g2;
  if (p || c) {
    ledger.RecordEmitted();
    return {std::move(p), std::move(c)};
  }
  std::string_view gate = !trust_gate.empty() ? trust_gate : !reason.empty() ? reason : kUnaccounted;
  ledger.RecordAttrition(gate, "PROCESS_EXEC");
  return {};
}

}  // namespace tovra::divergence
