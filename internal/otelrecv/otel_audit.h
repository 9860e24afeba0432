// The local half of every mapped OTel event: one unmasked row of the signed
// audit log (server "agent_otel"), except the hook-execution records, which
// go to the hook fold.
#pragma once

#include <string_view>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::audit {
class DB;
}

namespace tovra::otelrecv {

class OTelHookFold;

inline constexpr std::string_view kOTelServerName = "agent_otel";

// db and fold may be null.
void WriteOTelAudit(audit::DB* db, OTelHookFold* fold, const cloud::TovraEvent& e);
// Queues one row; the error is the audit log's refusal.
Status InsertOTelRow(audit::DB& db, std::string_view tool_name, std::string_view arguments,
                     const cloud::TovraEvent& e);
// The row's tool name for an ordinary event.
std::string OTelNarrativeToolName(const cloud::TovraEvent& e);

}  // namespace tovra::otelrecv
