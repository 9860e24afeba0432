// The approvals inbox: the pending list with the CSRF token, and deny.
// Approving over HTTP is always refused: it needs the tray helper's proof of
// user presence.
#include <fmt/format.h>

#include "internal/approval/errors.h"
#include "internal/approval/store.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/device_key.h"
#include "internal/dashboard/access.h"
#include "internal/dashboard/guidance.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::dashboard {
namespace {

constexpr std::string_view kApprovalsPrefix = "/api/approvals/";
constexpr std::string_view kDenyMethod = "http_unauthenticated";

void OptionalString(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void WriteRequest(json::Writer& w, const approval::Request& r) {
  w.BeginObject();
  w.StringField("ID", r.ID);
  w.StringField("AgentID", r.AgentID);
  w.StringField("AgentName", r.AgentName);
  w.StringField("ToolName", r.ToolName);
  w.StringField("ArgumentsJSON", r.ArgumentsJSON);
  w.StringField("ServerName", r.ServerName);
  w.Key("RiskScore");
  if (r.RiskScore) {
    w.Int(*r.RiskScore);
  } else {
    w.Null();
  }
  OptionalString(w, "RiskLevel", r.RiskLevel);
  w.StringField("Status", r.Status);
  OptionalString(w, "DecisionBy", r.DecisionBy);
  OptionalString(w, "DecisionSig", r.DecisionSig);
  w.StringField("CreatedAt", r.CreatedAt);
  OptionalString(w, "DecidedAt", r.DecidedAt);
  w.StringField("ExpiresAt", r.ExpiresAt);
  w.EndObject();
}

void DenyDone(ResponseWriter& w) {
  WriteJSON(w, 200, fmt::format(R"({{"decision":"deny","method":"{}","status":"ok"}})", kDenyMethod));
}

}  // namespace

void Server::HandleApprovals(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  auto pending = approval_db_->ListPending();
  if (!pending) return WriteJSONError(w, 500, pending.error().Text());
  json::Writer jw;
  jw.BeginObject();
  jw.StringField("csrf_token", csrf_);
  jw.Key("pending");
  if (pending->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const approval::Request& r : *pending) WriteRequest(jw, r);
    jw.EndArray();
  }
  jw.EndObject();
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, *text);
}

void Server::HandleApprovalAction(Request& req, ResponseWriter& w) {
  if (req.method != "POST") return WriteJSONError(w, 405, "use POST");
  const std::string_view rest = std::string_view(req.path).substr(kApprovalsPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return WriteJSONError(w, 400, "expected /api/approvals/{id}/{action}");
  }
  const std::string id(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  if (action == "approve") {
    log::Warn("dashboard: refused HTTP approve of {} from {} (approve requires the Tovra helper)",
              textfmt::QuoteText(id), req.peer);
    return WriteJSONError(w, 403, "approve requires the Tovra helper (user-presence proof)");
  }
  if (action != "deny") return WriteJSONError(w, 400, "action must be approve or deny");
  if (!req.HasHeader("Origin") || !IsLocalhostOrigin(req.Header("Origin"))) {
    return WriteJSONError(w, 403, "deny requires a same-origin (localhost) Origin header");
  }
  if (!ConstantTimeEqual(req.Header("X-Tovra-CSRF"), csrf_)) {
    return WriteJSONError(w, 403, "deny requires the X-Tovra-CSRF token from GET /api/approvals");
  }
  if (std::string refusal = GuidanceInRequest(req); !refusal.empty()) return WriteJSONError(w, 400, refusal);
  if (ApprovalDenyHook hook = approvalDenyHook()) {
    Status st = hook(id);
    if (st) return DenyDone(w);
    const Error& err = st.error();
    if (!Is(err, kErrDenyNotBrokerOwned)) {
      int code = 500;
      if (Is(err, approval::kErrUnknownRequest)) {
        code = 404;
      } else if (Is(err, approval::kErrRequestNotPending) || Is(err, approval::kErrRequestExpired) ||
                 Is(err, approval::kErrDecisionInProgress)) {
        code = 409;
      }
      return WriteJSONError(w, code, err.Text());
    }
  }
  DenyThroughStore(id, w);
}

// The store path signs the decision with the device key. The key is only
// loaded here: a request over HTTP never mints the machine's signing
// identity.
void Server::DenyThroughStore(const std::string& id, ResponseWriter& w) {
  const std::string& dir = opts_.data_dir;
  const crypto::Secret pass = crypto::ResolveSigningPassphrase(dir);
  auto key = crypto::LoadKeyPair(dir, pass.view());
  if (!key) return WriteJSONError(w, 500, "signing key not available: " + key.error().Text());
  if (!key->has_value()) {
    return WriteJSONError(w, 500,
                          fmt::format("signing key not available: no device signing key at {}",
                                      crypto::PrivateKeyPath(dir)));
  }
  auto sig = crypto::SignData(id + ":deny:" + std::string(kDenyMethod), (*key)->private_key.view());
  if (!sig) return WriteJSONError(w, 500, "failed to sign decision: " + sig.error().Text());
  if (auto st = approval_db_->Decide(id, false, "dashboard", *sig); !st) return WriteJSONError(w, 400, st.error().Text());
  DenyDone(w);
}

}  // namespace tovra::dashboard
