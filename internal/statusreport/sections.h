// The sections of the live status report, each printed from one block of
// the decoded health record. The print operations write to out; the render
// and format operations return text that the report prints unchanged.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statusreport/record.h"

namespace tovra::statusreport {

// Interception state and CA expiry.
void PrintInterception(std::ostream& out, const StatusProxy& p, std::string_view ca_path);
void PrintCAExpiry(std::ostream& out, bool present, std::string_view not_after, std::optional<std::int64_t> days);

// Policy pack, kernel lane, kernel enforcement and file telemetry.
void PrintPolicyPack(std::ostream& out, const std::optional<StatusPolicyPack>& pack);
void PrintKernelLane(std::ostream& out, const std::optional<StatusKernelLane>& lane);
void PrintKernelEnforcement(std::ostream& out, const std::optional<StatusKernelEnforcement>& k);
std::string RenderFileTelemetry(const std::optional<StatusFileTelemetry>& t);
// One line of a refused setting.
std::string DescribeConfigError(const ConfigErrorRow& e);

// Harness config, hook coverage per profile, join lane and identification.
void PrintHarnessConfig(std::ostream& out, const std::optional<StatusHarnessConfig>& h);
void PrintHookProfiles(std::ostream& out, const std::optional<StatusHookProfiles>& h);
std::string RenderJoinLane(const std::optional<StatusJoinLane>& j);
void PrintAgentIdent(std::ostream& out, const std::optional<IdentStatus>& id);

// Coalescer and hook socket.
std::string DescribeESExecKey(const std::optional<ESCoalescerHealth>& h);
std::string RenderESCoalescer(const std::optional<ESCoalescerHealth>& h);
std::string RenderHookSocket(const std::optional<StatusHookSocket>& s,
                             const std::optional<std::vector<StatusDropReasonRow>>& rows);

// Hook delivery and the cloud link.
void PrintHookEvalFailures(std::ostream& out, const std::optional<std::map<std::string, std::uint64_t>>& m);
void PrintHookLateVerdicts(std::ostream& out,
                           const std::optional<std::map<std::string, StatusLateVerdictClass>>& m);
void PrintCloudDisconnected(std::ostream& out, const StatusCloud& c);
void PrintRegistrationRefusal(std::ostream& out, const StatusCloud& c, bool not_registered);
void PrintMDMEnrollmentToken(std::ostream& out, std::string_view state);

// The coverage summary, five lines each beginning with prefix.
std::string FormatAgentCoverage(const AgentCoverage& c, std::string_view prefix);

// The whole live report of a decoded record.
void PrintLiveReport(std::ostream& out, const HealthRecord& r);

}  // namespace tovra::statusreport
