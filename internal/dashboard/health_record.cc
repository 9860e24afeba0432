#include "internal/dashboard/health_record.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/audit/stats.h"
#include "internal/crypto/device_key.h"
#include "internal/dashboard/audit_chain.h"
#include "internal/dashboard/health_object.h"
#include "internal/intent/axrcap/annotate.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/runtimehealth/snapshot.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {

void Lower(std::string& status) {
  if (status == "healthy") status = "degraded";
}

HealthRecord::HealthRecord(HealthRecordOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : clock::System()),
      start_time_(clock_.Now().wall) {}

SysTime HealthRecord::Now() const { return clock_.Now().wall; }

void HealthRecord::RecordHeartbeat() {
  const SysTime now = Now();
  std::unique_lock lock(health_mu_);
  ledger_.last_heartbeat = now;
  ledger_.consecutive_failures = 0;
  ledger_.last_error.clear();
  ledger_.last_status = 0;
  ledger_.last_error_at = SysTime{};
}

void HealthRecord::RecordHeartbeatFailure(int status, const Error* err) {
  std::string text;
  if (err != nullptr) {
    text = err->Text();
  } else if (status != 0) {
    text = fmt::format("heartbeat returned status {}", status);
  } else {
    text = "heartbeat failed (no error recorded)";
  }
  const SysTime now = Now();
  std::unique_lock lock(health_mu_);
  ++ledger_.consecutive_failures;
  ledger_.last_status = status;
  ledger_.last_error_at = now;
  ledger_.last_error = std::move(text);
}

void HealthRecord::SetCloudStatus(bool connected) {
  std::unique_lock lock(health_mu_);
  ledger_.cloud_connected = connected;
}

void HealthRecord::SetPackEnforcement(packflag::State state) {
  if (state == packflag::kUnstated) return;
  if (!state.IsStatement()) {
    log::Warn(
        "ignoring out-of-union tenant pack-enforcement state {} on a heartbeat; /health keeps the last value the "
        "control plane actually stated",
        static_cast<int>(state.value()));
    return;
  }
  const SysTime now = Now();
  std::unique_lock lock(health_mu_);
  pack_enforcement_ = state;
  pack_enforcement_at_ = now;
}

std::pair<packflag::State, SysTime> HealthRecord::PackEnforcement() const {
  std::shared_lock lock(health_mu_);
  return {pack_enforcement_, pack_enforcement_at_};
}

std::string HealthRecord::Body() const {
  HealthObject rec;
  audit::DB* db = opts_.audit_db.get();
  const SysTime now = Now();

  // 1. The store's cached statistics; never computed here.
  const audit::Stats stats = db != nullptr ? audit::CachedStats(*db) : audit::Stats{};

  // 3. The agent list: the provider's when installed.
  rec.StrList("agents_detected", p_.agents_detected ? p_.agents_detected() : opts_.agents_detected);

  // 4. Uptime in whole seconds.
  rec.Int("uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - start_time_).count());

  // 5. The cloud block.
  rec.Trusted("cloud", CloudBlock());

  // 6. The capture verdict sets the starting word.
  std::string status = "healthy";
  if (p_.capture_health) {
    if (auto v = p_.capture_health(); v && rec.Raw("capture", *v)) {
      if (auto doc = json::Parse(*v); doc && doc->Root().IsObject()) {
        if (auto st = doc->Root().FindExact("status"); st && st->IsString() && !st->String().empty()) {
          status = std::string(st->String());
        }
      }
    }
  }

  // 7. HTTP/2 interception.
  if (p_.h2_intercept) {
    if (auto v = p_.h2_intercept()) rec.Raw("h2_intercept", *v);
  }

  // 8. Upstream and extensions, then the proxy, hook-configuration and
  // hook-profile blocks.
  if (p_.upstream) {
    auto [value, healthy] = p_.upstream();
    if (rec.Raw("upstream", value) && !healthy) Lower(status);
  }
  if (p_.extension) {
    auto [value, ok] = p_.extension();
    if (rec.Raw("extensions", value) && !ok) status = "failing";
  }
  rec.Trusted("proxy", ProxyBlock(status));
  AddProbeBlocks(rec, status);

  // 9. The signing key at rest and the audit signer.
  crypto::KeyStateAtRest key_state{"absent", false};
  if (!opts_.data_dir.empty()) key_state = crypto::SigningKeyStateAtRest(opts_.data_dir);
  std::pair<std::string, std::string> signer{"absent", ""};
  if (db != nullptr) signer = db->SignerState();

  // 10. The CA block.
  rec.Trusted("ca", CABlock(status));

  HealthObject st;
  st.Int("events_total", stats.total_entries);
  st.Int("events_blocked", stats.denied);
  st.Str("stats_status", stats.computed ? "ok" : "pending");
  st.Str("stats_computed_at", stats.computed ? textfmt::FormatRFC3339(stats.computed_at) : "");
  st.Int("unsigned_rows", db != nullptr ? db->UnsignedRowCount() : 0);
  st.Str("signer_status", signer.first);
  st.Str("signer_error", signer.second);
  st.Str("signing_key_at_rest", key_state.state);
  st.Bool("signing_key_plaintext", key_state.state == "plaintext");
  st.Bool("signing_key_plaintext_repairable", key_state.repairable);
  rec.Obj("stats", st);

  rec.Str("status", status);
  rec.Str("version", opts_.version.empty() ? "dev" : opts_.version);
  rec.Trusted("audit_integrity", AuditIntegrityJSON(db));
  if (!rec.Raw("runtime", p_.runtime ? p_.runtime() : runtimehealth::Snapshot())) rec.Trusted("runtime", "{}");
  AddLedgers(rec);
  AddDrops(rec);
  AddAttrition(rec);
  rec.Str("update_channel", "mdm");
  if (!rec.Raw("axr_capability", axrcap::StatsJSON(axrcap::Snapshot()))) rec.Trusted("axr_capability", "{}");

  std::string body = rec.Text();
  body += '\n';
  return body;
}

}  // namespace tovra::dashboard
