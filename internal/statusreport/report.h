// The status command's reports: the live report fetched from the daemon's
// local API, the agent view, the approval-prompt block and the offline
// report over the local stores (opened read-only).
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/approval/store.h"
#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/statusreport/record.h"

namespace tovra::statusreport {

// The most of a "/health" body that is read; a longer one counts as a
// daemon that does not answer.
inline constexpr std::size_t kHealthBodyCap = std::size_t{16} << 20;
// The most of an "/api/status" body that is read.
inline constexpr std::size_t kStatusBodyCap = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kAPITimeout{2};

// GET /health on 127.0.0.1:port. Errors: the transport's, "/health returned
// HTTP %d", or a body over kHealthBodyCap.
Result<std::string> FetchHealthBody(int port);

// Fetches and decodes the record and prints the live report; false (with
// nothing printed) when the daemon does not answer with a readable record.
bool PrintLiveHealth(std::ostream& out, int port);

// The approval-prompt block of a decoded "/api/status" record; empty when
// the record has no "approvals_helpers_connected".
std::string ApprovalPromptsBlock(const json::Value& status);
// Fetches "/api/status" (with bearer when not empty) and prints the block;
// best effort: any failure prints nothing.
void PrintApprovalPrompts(std::ostream& out, int port, std::string_view bearer);

// The approvals block over an open approval store.
void PrintApprovalCounts(std::ostream& out, approval::DB& db);

// The agent view's record.
struct StatusAgentsReport {
  std::string version;
  std::vector<std::string> agents_detected;
  bool agents_detected_given = false;  // a list, even an empty one
  std::optional<std::vector<IdentAdopted>> agents_behavioural;
  std::optional<AgentCoverage> agent_coverage;
  std::optional<IdentStatus> agentident;
};
Result<StatusAgentsReport> DecodeStatusAgents(std::string_view body);
std::string FormatStatusAgents(const StatusAgentsReport& r);
Result<std::string> StatusAgentsJSON(const StatusAgentsReport& r);
// `tovra status --agents [--json]`: 0, or 1 when the daemon is not reachable.
int RunStatusAgents(std::ostream& out, std::ostream& err, int port, bool as_json);

// The local report of the offline path (after the spool block), from the
// policy's data folder.
struct OfflineInputs {
  std::string data_dir;
  std::int64_t policy_version = 0;
  std::size_t policy_servers = 0;
  std::string fail_mode;
  bool approval_required = false;
  std::int64_t approval_timeout_seconds = 0;
};
void PrintLocalReport(std::ostream& out, const OfflineInputs& in);

}  // namespace tovra::statusreport
