#include "internal/audit/proxy_logger.h"

#include <chrono>
#include <mutex>

#include "internal/audit/db.h"
#include "internal/audit/signer.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

std::optional<std::string> Opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A compact JSON array of texts; absent when empty or not encodable.
std::optional<std::string> TextArray(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  json::Writer w;
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
  auto text = w.Finish();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> RawObject(const std::map<std::string, std::string>& m) {
  if (m.empty()) return std::nullopt;
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.RawField(k, v);  // std::map: keys sorted
  w.EndObject();
  auto text = w.Finish();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

void WarnQueueFailureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { log::Warn("audit insert errors occurring (SQLite busy) — some entries may be delayed"); });
}

}  // namespace

Logger::Logger(std::shared_ptr<DB> db, std::string_view private_key_pem, std::string_view public_key_pem,
               const crypto::CanonicalMap& policy)
    : db_(std::move(db)), keys_(std::make_shared<Keys>()) {
  auto canonical = crypto::Canonicalize(policy);
  std::string text;
  if (canonical) {
    text = std::move(*canonical);
  } else {
    log::Error("failed to canonicalize policy for hash: {}", canonical.error().Text());
    text = "{}";
  }
  keys_->policy_hash = crypto::SHA256Hex(text);
  keys_->private_key = crypto::Secret(private_key_pem);
  keys_->public_key = std::string(public_key_pem);
}

Result<Entry> Logger::BuildRow(Keys& keys, const LogOpts& o, const std::string& timestamp,
                               std::string_view previous_signature) {
  auto nonce = NewNonce();
  if (!nonce) return Fail(Wrap(nonce.error(), "audit: draw row nonce"));
  Entry e;
  e.timestamp = timestamp;
  e.server_name = o.server_name;
  e.direction = o.direction;
  e.method = o.method;
  e.message_id = Opt(o.message_id);
  e.tool_name = Opt(o.tool_name);
  e.arguments_json = Opt(o.arguments_json);
  e.response_json = Opt(o.response_json);
  e.verdict = o.verdict;
  e.risk_score = o.risk_score;
  e.risk_level = o.risk_level;
  e.policy_hash = keys.policy_hash;
  if (!previous_signature.empty()) e.prev_hash = LinkHash(previous_signature);
  e.nonce = std::move(*nonce);
  e.public_key = keys.public_key;
  e.agent_id = Opt(o.agent_id);
  e.agent_name = Opt(o.agent_name);
  e.scoring_source = Opt(o.scoring_source);
  e.local_score = o.local_score;
  e.remote_score = o.remote_score;
  e.gnn_score = o.gnn_score;
  e.confidence = o.confidence;
  e.compliance_refs = TextArray(o.compliance_refs);
  e.behavioral_flags = TextArray(o.behavioral_flags);
  e.score_decomposition = RawObject(o.score_decomposition);
  e.mitigations = TextArray(o.mitigations);
  e.cloud_event_id = Opt(o.cloud_event_id);
  e.trace_id = Opt(o.trace_id);
  e.agent_depth = o.agent_depth;
  e.parent_agent_id = Opt(o.parent_agent_id);
  e.spawn_detected = Opt(o.spawn_detected);
  e.confidence_band = o.confidence_band;
  e.session_id = Opt(o.session_id);
  if (o.process_pid != 0) e.process_pid = o.process_pid;

  auto sig = SignedRow::Of(e).Sign(keys.private_key.view());
  if (sig) {
    e.signature = std::move(*sig);
  } else {
    const int64_t n = keys.sign_failures.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 100000 == 0) {
      log::Error("audit: the Logger cannot sign entries, writing them unsigned ({} so far): {}", n,
                 sig.error().Text());
    }
  }
  return e;
}

void Logger::Log(const LogOpts& opts) {
  if (!db_) return;
  std::string timestamp = textfmt::FormatRFC3339Fixed(std::chrono::system_clock::now(), 3);
  auto status = db_->InsertAtomic(
      [keys = keys_, opts, timestamp = std::move(timestamp)](std::string_view prev) -> Result<Entry> {
        return BuildRow(*keys, opts, timestamp, prev);
      });
  if (!status) WarnQueueFailureOnce();
}

void Logger::RecordRelationship(std::string_view parent, std::string_view child, int64_t depth,
                                std::string_view spawn_type, double confidence, std::string_view signal_type) {
  if (!db_) return;
  if (auto st = db_->UpsertRelationship(parent, child, depth, spawn_type, confidence, signal_type, ""); !st) {
    log::Error("failed to upsert relationship: {}", st.error().Text());
  }
}

void Logger::RecordSpawnEvent(std::string_view timestamp, std::string_view pattern_id, std::string_view parent,
                              std::string_view child_hint, double confidence, std::string_view spawn_type,
                              std::string_view tool_name, std::string_view server_name,
                              std::string_view arguments_ref) {
  if (!db_) return;
  if (auto st = db_->InsertSpawnEvent(timestamp, pattern_id, parent, child_hint, spawn_type, confidence, tool_name,
                                      server_name, arguments_ref);
      !st) {
    log::Error("failed to insert spawn event: {}", st.error().Text());
  }
}

}  // namespace tovra::audit
