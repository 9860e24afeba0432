#include "internal/divergence/subprocess.h"

#include "internal/divergence/hosts.h"
#include "internal/divergence/path_tests.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"

namespace tovra::divergence {
namespace {

[[maybe_unused]] const drops::Reason& kNotADescendant = NotADescendantReason();
[[maybe_unused]] const drops::Reason& kNoResolver = NoAncestryResolverReason();

Result Finding(std::string_view session_id, std::int64_t pid, std::string_view target, std::string_view action,
               std::int64_t score) {
  Result r;
  r.Type = "undeclared_subprocess";
  r.ActualPath = target;
  r.ActualAction = action;
  r.SessionID = session_id;
  r.PID = pid;
  r.Score = score;
  r.Severity = "critical";
  return r;
}

}  // namespace

const drops::Reason& NotADescendantReason() {
  static const drops::Reason r = drops::Analysis("subproc_scope", "not_a_descendant");
  return r;
}

const drops::Reason& NoAncestryResolverReason() {
  static const drops::Reason r = drops::Analysis("subproc_scope", "no_ancestry_resolver");
  return r;
}

bool CoversNet(const ToolEffect& e) {
  if (e.SpawnsProcesses) return true;
  if (!e.AllowedTypes || e.AllowedTypes->empty()) return false;
  for (const std::string& t : *e.AllowedTypes) {
    if (!t.starts_with("LLM_")) return false;
  }
  return true;
}

bool CoversFile(const ToolEffect& e) { return e.SpawnsProcesses; }

SubprocessDetector::SubprocessDetector(std::shared_ptr<const IntentTracker> intents) : intents_(std::move(intents)) {}

void SubprocessDetector::SetAncestry(AncestryResolver ancestry) { ancestry_ = std::move(ancestry); }

void SubprocessDetector::SetAllowlist(HostTest allow) {
  if (allow) {
    allow_host_ = std::move(allow);
  } else {
    allow_host_ = [](std::string_view host) { return IsSuppressionSafeProviderHost(host); };
  }
}

void SubprocessDetector::SetUnverifiedSuppressionObserver(HostObserver observer) {
  on_unverified_ = std::move(observer);
}

bool SubprocessDetector::IsDescendant(std::int64_t pid, std::string_view action) {
  if (!ancestry_) {
    drops::Record(NoAncestryResolverReason(), action);
    return false;
  }
  if (ancestry_(pid).second) return true;
  drops::Record(NotADescendantReason(), action);
  return false;
}

bool SubprocessDetector::Covered(std::string_view session_id, std::chrono::system_clock::time_point at,
                                 bool (*covers)(const ToolEffect&)) const {
  if (!intents_ || at == std::chrono::system_clock::time_point{}) return false;
  return intents_->AnyOf([&](const DeclaredIntent& intent) {
    if (intent.SessionID != session_id) return false;
    const ToolEffect* effect = LookupToolEffect(intent.ToolName);
    if (effect == nullptr || !covers(*effect)) return false;
    const std::chrono::nanoseconds window = effect->WindowMs > 0
                                                ? std::chrono::nanoseconds(std::chrono::milliseconds(effect->WindowMs))
                                                : std::chrono::nanoseconds(kSubprocessDefaultWindow);
    const auto delta = at - intent.Timestamp;
    return delta >= -std::chrono::nanoseconds(kSubprocessEarlySlack) && delta <= window;
  });
}

std::optional<Result> SubprocessDetector::CheckNet(std::string_view session_id, std::int64_t pid,
                                                   std::string_view host, std::chrono::system_clock::time_point at,
                                                   NameProvenance provenance) {
  if (session_id.empty() || host.empty()) return std::nullopt;
  if (!IsDescendant(pid, "NET_CONNECT")) return std::nullopt;
  if (allow_host_ && allow_host_(host)) {
    if (provenance != NameProvenance::kOSResolved && on_unverified_) on_unverified_(host);
    return std::nullopt;
  }
  if (Covered(session_id, at, CoversNet)) return std::nullopt;
  return Finding(session_id, pid, host, "NET_CONNECT", 90);
}

std::optional<Result> SubprocessDetector::CheckFileRead(std::string_view session_id, std::int64_t pid,
                                                        std::string_view path,
                                                        std::chrono::system_clock::time_point at) {
  if (session_id.empty() || path.empty()) return std::nullopt;
  if (!IsDescendant(pid, "FILE_READ")) return std::nullopt;
  if (!IsSecretBearingRead(path) || IsToolchainCachePath(path)) return std::nullopt;
  if (Covered(session_id, at, CoversFile)) return std::nullopt;
  return Finding(session_id, pid, path, "FILE_READ", 95);
}

}  // namespace tovra::divergence
