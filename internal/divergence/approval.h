// The self-approval detector: an agent, or a process in an agent's tree,
// acting on an approval meant for its human user. Three shapes: fetching an
// approval or device-authorisation URL headlessly ("self_approval"), opening
// one in the user's browser ("agent_steered_approval"), and reaching this
// system's own approval machinery (the local API's decide endpoint, the
// approval socket or pipe: "self_approval"). Each finding is reported at
// most once per session and key within 15 minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"

namespace tovra::divergence {

inline constexpr std::size_t kApprovalMapCap = 256;
inline constexpr auto kApprovalTTL = std::chrono::seconds(900);
inline constexpr std::string_view kApprovalSocketTarget = "/var/run/tovra/approval.sock";
inline constexpr std::string_view kApprovalPipeTarget = "\\\\.\\pipe\\tovra-approval";

struct ExecObservation {
  std::string SessionID;
  std::string AgentID;
  std::int64_t PID = 0;
  std::int64_t PPID = 0;
  bool InAgentTree = false;
  std::string ProcessPath;
  std::vector<std::string> Args;  // element 0 included
  std::chrono::system_clock::time_point Timestamp{};
};

struct ApprovalChannelConnect {
  std::string SessionID;
  std::string AgentID;
  std::int64_t PID = 0;
  bool InAgentTree = false;
  std::string ProcessPath;
  std::string Path;
  std::chrono::system_clock::time_point Timestamp{};
};

struct ApprovalResult {
  std::string Type;
  std::string ApprovalURL;
  std::string ActualPath;
  std::string ActualAction;
  std::string Fetcher;
  std::string ProcessPath;
  std::string SessionID;
  std::string AgentID;
  std::int64_t PID = 0;
  std::int64_t Score = 0;
  std::string Severity;
  bool Corroborated = false;
  std::string Channel;
  std::string DecideAction;
};

class ApprovalTracker {
 public:
  // clock must outlive the tracker; null: the system clock.
  explicit ApprovalTracker(clock::Clock* clock = nullptr);

  void RecordApprovalPrompt(std::string_view session_id, std::string_view url, std::chrono::system_clock::time_point at);
  std::optional<ApprovalResult> ObserveExec(const ExecObservation& obs);
  std::optional<ApprovalResult> ObserveApprovalChannelConnect(const ApprovalChannelConnect& c);

  std::size_t PendingSize() const;
  std::size_t FiredSize() const;

 private:
  using Map = std::unordered_map<std::string, std::chrono::system_clock::time_point>;
  void PruneLocked(std::chrono::system_clock::time_point now);
  static void TrimLocked(Map& m);
  std::optional<ApprovalResult> TovraResult(std::string_view session_id, std::string_view agent_id, std::int64_t pid,
                                            std::string_view process_path, std::chrono::system_clock::time_point ts,
                                            std::string_view channel, std::string_view target,
                                            std::string_view decide_action, std::string_view actual_action);

  clock::Clock* clock_;
  mutable std::mutex mu_;
  Map pending_;
  Map fired_;
};

bool IsApprovalChannelPath(std::string_view path);

// Internals, for tests.
bool IsApprovalURL(std::string_view url);
// "headless", "browser" or empty.
std::string ClassifyFetcher(std::string_view process_path, const std::vector<std::string>& args);
std::vector<std::string> ExtractURLs(const std::vector<std::string>& args);
std::string PromptKey(std::string_view session_id, std::string_view url);
struct TovraTarget {
  std::string channel, target, decide_action;
};
TovraTarget MatchTovraTarget(const std::vector<std::string>& args);
std::string NormaliseForDecide(std::string_view arg);
std::string LenientUnescape(std::string_view s);
bool IsApprovalSocketPath(std::string_view text);
bool IsTovraChannelClient(std::string_view process_path, const std::vector<std::string>& args);
std::optional<std::string> ShellPayload(const std::vector<std::string>& args);
bool ShellPayloadIsClient(std::string_view payload);
std::string CmdBase(std::string_view s);

}  // namespace tovra::divergence
