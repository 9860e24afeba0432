#include "internal/otelrecv/otel_audit.h"

#include <mutex>

#include "internal/audit/db.h"
#include "internal/log/log.h"
#include "internal/otelrecv/hook_fold.h"
#include "internal/otelrecv/mapping.h"
#include "internal/textfmt/quote.h"

namespace tovra::otelrecv {

std::string OTelNarrativeToolName(const cloud::TovraEvent& e) {
  if (!e.tool_name.empty()) return "tool:" + e.tool_name;
  if (e.action_type == "API_CALL") return "agent:Lifecycle:api_request";
  if (e.action_type == "LLM_USER_PROMPT") return "agent:UserPrompt";
  if (e.action_type == "LLM_ASSISTANT_TEXT") return "agent:Response";
  return "agent:Lifecycle:otel_event";
}

Status InsertOTelRow(audit::DB& db, std::string_view tool_name, std::string_view arguments,
                     const cloud::TovraEvent& e) {
  audit::Entry row;
  cloud::EventTime t = e.timestamp;
  if (t.unix_seconds == 0 && t.nanos == 0) t = cloud::EventTime::Now();
  t.utc_offset_seconds = 0;
  auto ts = cloud::FormatEventTime(t);
  row.timestamp = ts ? *ts : "";
  row.server_name = std::string(kOTelServerName);
  row.direction = "request";
  row.method = "tools/call";
  row.tool_name = std::string(tool_name);
  if (!arguments.empty()) row.arguments_json = std::string(arguments);
  row.verdict = "observed";
  row.agent_name = e.platform.empty() ? std::string("unknown") : e.platform;
  if (!e.session_id.empty()) row.session_id = e.session_id;
  if (!e.event_id.empty()) row.cloud_event_id = e.event_id;
  return db.InsertAtomic([row = std::move(row)](std::string_view) -> Result<audit::Entry> { return row; });
}

void WriteOTelAudit(audit::DB* db, OTelHookFold* fold, const cloud::TovraEvent& e) {
  const std::string_view n = NormalizeEvent(EventName(e));
  if (n == "hook_execution_start" || n == "hook_execution_complete") {
    if (fold != nullptr) {
      fold->Record(db, n, e);
      return;
    }
    static std::once_flag once;
    std::call_once(once, [] {
      log::Warn("local audit: the OTel hook-execution fold is not wired; hook_execution records keep one row each");
    });
  }
  if (db == nullptr) return;
  if (auto st = InsertOTelRow(*db, OTelNarrativeToolName(e), e.arguments, e); !st) {
    log::Warn("local audit row lost for an OTel record from {} ({}) — tovra replay is blind to it",
              textfmt::QuoteText(kOTelServerName), st.error());
  }
}

}  // namespace tovra::otelrecv
