// The one finding record of the divergence, command, credential-exfiltration
// and undeclared-subprocess detectors, and the tool-effect table: what each
// built-in agent tool may cause.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::divergence {

// One credential read behind an exfiltration finding.
struct ReadAttribution {
  std::string Path;             // "path"
  std::string ReaderPath;       // "reader", left out when empty
  std::string ReaderSigningID;  // "signing_id", left out when empty
  std::int64_t ReaderPID = 0;   // "pid", left out when 0
  std::int32_t ReaderPIDVersion = 0;  // "pid_version", left out when 0
  bool ReaderIsPlatform = false;      // "platform", left out when false
  std::string Lineage;                // "lineage"
};

struct Result {
  std::string Type;
  std::string DeclaredPath;
  std::string ActualPath;
  std::vector<std::string> ActualArgv;  // never serialised
  std::string ActualAction;
  std::string ToolUseID;
  std::string SessionID;
  std::string AgentID;
  std::int64_t PID = 0;
  std::int64_t Score = 0;
  std::string Severity;
  std::vector<ReadAttribution> Reads;
  std::int64_t EgressPID = 0;
  std::int32_t EgressPIDVersion = 0;
};

struct ToolEffect {
  // Absent: the tool may cause anything (a wildcard tool).
  std::optional<std::set<std::string, std::less<>>> AllowedTypes;
  bool MustMatchPath = false;
  bool SpawnsProcesses = false;
  std::int64_t WindowMs = 0;  // 0: the 15-minute default
};

// The effect of a tool by its exact name; nothing for a tool not in the table.
const ToolEffect* LookupToolEffect(std::string_view tool);
// Present, not empty, and every member begins with "LLM_".
bool IsNetworkOnly(const ToolEffect& effect);

}  // namespace tovra::divergence
