// "/api/status", the overview counts behind the dashboard, and "/api/diag",
// the diagnostics report the daemon builds for itself.
#include <exception>
#include <map>

#include "internal/approval/store.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/audit/stats.h"
#include "internal/auth/db.h"
#include "internal/dashboard/access.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {
namespace {

std::string JSONString(std::string_view s) {
  json::Writer w;
  w.String(s);
  auto t = w.Finish();
  return t ? std::move(*t) : std::string("\"\"");
}

std::string JSONInt(std::int64_t v) { return std::to_string(v); }

std::string JSONBool(bool v) { return v ? "true" : "false"; }

// A mapping of already encoded values, keys in byte order.
std::string JSONObject(const std::map<std::string, std::string>& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.RawField(k, v);
  w.EndObject();
  auto t = w.Finish();
  return t ? std::move(*t) : std::string("{}");
}

}  // namespace

void Server::AddApprovalCounters(std::map<std::string, std::string>& status) {
  ApprovalCounters counters;
  {
    std::shared_lock lock(appr_mu_);
    counters = counters_;
  }
  if (!counters) return;
  std::optional<std::map<std::string, std::int64_t>> got;
  try {
    got = counters();
  } catch (const std::exception& e) {
    log::Warn("dashboard: approval counters panicked: {}", e.what());
    got.reset();
  } catch (...) {
    log::Warn("dashboard: approval counters panicked: {}", "unknown failure");
    got.reset();
  }
  if (!got) {
    status["approvals_counters_status"] = JSONString("unavailable");
    return;
  }
  for (const auto& [k, v] : *got) {
    if (k.rfind("approvals_", 0) != 0 || k == "approvals_counters_status" || status.count(k) != 0) continue;
    status[k] = JSONInt(v);
  }
  status["approvals_counters_status"] = JSONString("ok");
}

void Server::HandleStatus(Request&, ResponseWriter& w) {
  std::map<std::string, std::string> st;

  const audit::Stats stats = audit::CachedStats(*audit_db_);
  std::map<std::string, std::string> a;
  a["unsigned_rows"] = JSONInt(audit_db_->UnsignedRowCount());
  a["stats_status"] = JSONString(stats.computed ? "ok" : "pending");
  a["stats_computed_at"] = JSONString(stats.computed ? textfmt::FormatRFC3339(stats.computed_at) : "");
  a["total_entries"] = JSONInt(stats.total_entries);
  a["denied"] = JSONInt(stats.denied);
  a["high_risk"] = JSONInt(stats.high_risk);
  a["last_entry"] = JSONString(stats.last_entry);
  a["db_bytes"] = JSONInt(stats.db_bytes);
  if (stats.computed) {
    a["refresh_duration_ms"] =
        JSONInt(std::chrono::duration_cast<std::chrono::milliseconds>(stats.duration).count());
  }
  st["audit"] = JSONObject(a);

  if (auto agents = auth_db_->TotalAndActive(); agents) {
    st["agents_total"] = JSONInt(agents->first);
    st["agents_active"] = JSONInt(agents->second);
    st["agents_count_status"] = JSONString("ok");
  } else {
    log::Warn("dashboard: agent count failed: {}", agents.error());
    st["agents_total"] = JSONInt(-1);
    st["agents_active"] = JSONInt(-1);
    st["agents_count_status"] = JSONString("unavailable");
  }

  if (auto counts = approval_db_->StatusCounts(); counts) {
    st["approvals_pending"] = JSONInt(counts->Pending);
    st["approvals_expired"] = JSONInt(counts->Expired);
    st["approvals_count_status"] = JSONString("ok");
  } else {
    log::Warn("dashboard: approval count failed: {}", counts.error());
    st["approvals_pending"] = JSONInt(-1);
    st["approvals_expired"] = JSONInt(-1);
    st["approvals_count_status"] = JSONString("unavailable");
  }

  st["policy_version"] = JSONInt(opts_.policy.version);
  st["data_dir"] = JSONString(opts_.data_dir);
  AddApprovalCounters(st);

  std::map<std::string, std::string> rs;
  const intercept::RemoteAPIConfig* remote =
      opts_.policy.risk && opts_.policy.risk->remote_api ? &*opts_.policy.risk->remote_api : nullptr;
  if (remote != nullptr) {
    rs["configured"] = JSONBool(remote->enabled);
    rs["url"] = JSONString(remote->url);
    audit::QueryOpts q;
    q.limit = 1;
    auto page = audit::Query(*audit_db_, q);
    if (page && !page->rows.empty() && page->rows.front().scoring_source.value_or("") == "remote") {
      rs["status"] = JSONString("healthy");
      rs["last_response"] = JSONString(page->rows.front().timestamp);
    } else {
      rs["status"] = JSONString(remote->enabled ? "no_recent_activity" : "disabled");
    }
  } else {
    rs["configured"] = JSONBool(false);
    rs["status"] = JSONString("not_configured");
  }
  st["remote_scoring"] = JSONObject(rs);
  st["audit_integrity"] = opts_.audit_integrity ? opts_.audit_integrity() : std::string("null");

  WriteJSON(w, 200, JSONObject(st));
}

void Server::HandleDiag(Request& req, ResponseWriter& w) {
  if (!DiagFunc) return WriteJSONError(w, 501, "diag not wired (daemon may be starting)");
  const bool authorized = BearerMatches(req.Header("Authorization"), token_);
  auto report = DiagFunc(authorized);
  if (!report) return WriteJSONError(w, 500, report.error().Text());
  w.SetHeader("Content-Type", kJSONContentType);
  w.WriteHeader(200);
  w.Write(*report);
}

}  // namespace tovra::dashboard
