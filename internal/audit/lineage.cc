#include "internal/audit/lineage.h"

#include <fmt/format.h>

#include "internal/audit/db.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

namespace tovra::audit {
namespace {

std::string Trim(std::string_view s) { return std::string(textfmt::TrimSpaceASCII(s)); }

constexpr std::string_view kUnreadablePayload =
    "device_key_rotated handoff row with an unreadable payload — a custody transfer that names no successor is "
    "treated as tampering, not skipped";
constexpr std::string_view kNotVouched =
    "signed by an archived retired key whose succession is NOT vouched — no device_key_rotated handoff row signed by "
    "that key exists in the chain";
constexpr std::string_view kOutsideLineage =
    "signed with a key outside the vouched lineage (not the host key, not a vouched retired key)";
constexpr std::string_view kAfterSuccessor =
    "signed by a retired key AFTER its successor's first row — the cutover window admits only the crash-window rows "
    "between handoff and promote";

}  // namespace

std::string EncodeHandoffPayload(const HandoffRowPayload& p) {
  json::Writer w;
  w.BeginObject();
  w.StringField("new_pubkey", p.new_pubkey);
  w.StringField("binding_id", p.binding_id);
  w.StringField("reason", p.reason);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string("{}");
}

Entry HandoffEntry(const HandoffRowPayload& p, std::chrono::system_clock::time_point at) {
  HandoffRowPayload payload = p;
  if (payload.reason.empty()) payload.reason = "cadence";
  Entry e;
  e.timestamp = textfmt::FormatRFC3339Nano(at);
  e.server_name = "tovra-daemon";
  e.direction = "system";
  e.method = std::string(kHandoffMethod);
  e.arguments_json = EncodeHandoffPayload(payload);
  e.verdict = "info";
  return e;
}

std::optional<LineageHandoff> HandoffFromEntry(const Entry& row) {
  if (row.method != kHandoffMethod) return std::nullopt;
  LineageHandoff h;
  h.row_id = row.id;
  h.signer_pub = Trim(row.public_key);
  if (!row.arguments_json) return h;
  auto doc = json::Parse(*row.arguments_json);
  if (!doc || !doc->Root().IsObject()) return h;
  HandoffRowPayload p;
  json::Fields f("HandoffRowPayload");
  f.String("new_pubkey", &p.new_pubkey).String("binding_id", &p.binding_id).String("reason", &p.reason);
  if (!f.Decode(doc->Root())) return h;
  h.new_pubkey = Trim(p.new_pubkey);
  h.binding_id = p.binding_id;
  return h;
}

Result<std::vector<LineageHandoff>> CollectHandoffsSnapshot(ReadSnapshot& snap) {
  std::vector<LineageHandoff> out;
  Status st = snap.ForEachAfterIDMeta(0, [&](const Entry& row, const RowMeta&) -> Status {
    if (auto h = HandoffFromEntry(row)) out.push_back(std::move(*h));
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<LineageHandoff>> CollectHandoffs(DB& db) {
  auto snap = BeginReadSnapshot(db);
  if (!snap) return Fail(snap.error());
  auto out = CollectHandoffsSnapshot(*snap);
  (void)snap->Close();
  return out;
}

Result<bool> HasHandoffFor(DB& db, std::string_view binding_id, std::string_view successor_pub) {
  const std::string key = Trim(successor_pub);
  if (binding_id.empty() || key.empty()) return false;
  auto handoffs = CollectHandoffs(db);
  if (!handoffs) return Fail(handoffs.error());
  for (const LineageHandoff& h : *handoffs) {
    if (h.binding_id == binding_id && h.new_pubkey == key) return true;
  }
  return false;
}

bool PemTrimEqual(std::string_view a, std::string_view b) { return Trim(a) == Trim(b); }

std::optional<std::string> StaticKeyChecker::Foreign(const Entry& row) {
  // A blank expected key pins nothing, so it refuses nothing either.
  if (Pinned() && IsForeignKey(row.public_key, expect_key_)) {
    return std::string(
        "signed with a key that is not this host's; a self-consistent chain signed by an attacker is not evidence");
  }
  return std::nullopt;
}

bool StaticKeyChecker::Pinned() const { return !Trim(expect_key_).empty(); }

LineageChecker::LineageChecker(std::string_view current, std::span<const std::string> retired,
                               std::vector<LineageHandoff> handoffs)
    : current_(Trim(current)), handoffs_(std::move(handoffs)) {
  for (const std::string& k : retired) retired_.insert(Trim(k));
  for (const LineageHandoff& h : handoffs_) {
    if (first_handoff_row_.contains(h.signer_pub)) continue;
    first_handoff_row_[h.signer_pub] = h.row_id;
    if (!h.new_pubkey.empty()) vouched_[h.signer_pub] = h.new_pubkey;
  }
}

std::optional<std::string> LineageChecker::Foreign(const Entry& row) {
  const std::string key = Trim(row.public_key);
  if (key.empty() || current_.empty()) return std::nullopt;
  std::optional<std::string> answer = Decide(row, key);
  // A successor's first row closes its predecessor's cutover window.
  for (const auto& [retiring, successor] : vouched_) {
    if (successor == key) closed_.insert(retiring);
  }
  return answer;
}

std::optional<std::string> LineageChecker::Decide(const Entry& row, const std::string& key) {
  if (auto h = HandoffFromEntry(row)) {
    if (h->new_pubkey.empty() || h->binding_id.empty()) return std::string(kUnreadablePayload);
    if (auto it = first_handoff_row_.find(key); it != first_handoff_row_.end() && it->second != row.id) {
      return fmt::format(
          "SECOND device_key_rotated handoff signed by one key (first at row #{}) — an in-chain fork: a retired key "
          "may vouch for exactly one successor",
          it->second);
    }
  }
  const bool expected = key == current_ || (vouched_.contains(key) && retired_.contains(key));
  if (!expected) return std::string(retired_.contains(key) ? kNotVouched : kOutsideLineage);
  if (closed_.contains(key)) return std::string(kAfterSuccessor);
  return std::nullopt;
}

}  // namespace tovra::audit
