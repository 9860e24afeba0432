#include "internal/cloud/rotation_requests.h"

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

std::string SignedBody(std::string_view canonical, std::initializer_list<std::pair<std::string_view, std::string>> sigs) {
  json::Writer w;
  w.BeginObject();
  w.StringField("assertion", crypto::Base64Encode(canonical));
  for (const auto& [k, v] : sigs) w.StringField(k, v);
  w.EndObject();
  auto out = w.Finish();
  return out ? std::move(*out) : std::string();
}

Result<std::string> Sign(const crypto::Secret& seed, std::string_view msg) {
  auto sig = crypto::Ed25519Sign(seed.view(), msg);
  if (!sig) return Fail(sig.error());
  return crypto::Base64Encode(*sig);
}

}  // namespace

Error RotationStatusError(std::string_view operation, int status) {
  if (status == 404) {
    return MakeRotationError(kRotationAPIPredates,
                             fmt::format("{}: 404 — this API predates rotation (blocked: api_predates_rotation)", operation));
  }
  if (status == 429 || status == 503) {
    return MakeRotationError(kRotationUnavailable,
                             fmt::format("{}: {} — staying on the current key and retrying with backoff", operation, status));
  }
  return MakeRotationError(kRotationRefused, fmt::format("{}: assertion rejected ({}) (staying on current credential, will retry)",
                                                         operation, status));
}

Error ClockSkewError(std::chrono::nanoseconds skew) {
  // Nearest whole second, halves away from zero.
  const std::int64_t ns = skew.count();
  const std::int64_t half = 500'000'000;
  const std::int64_t secs = ns >= 0 ? (ns + half) / 1'000'000'000 : -((-ns + half) / 1'000'000'000);
  return MakeRotationError(
      kRotationClockSkew,
      fmt::format("cannot rotate: clock skew (local clock differs from server by {}; fix NTP and the daemon will retry)",
                  textfmt::FormatDuration(std::chrono::seconds(secs))));
}

namespace {
bool SkewBeyond(std::chrono::nanoseconds skew) { return skew > kMaxRotationSkew || skew < -kMaxRotationSkew; }
}  // namespace

Status CheckRotationClockSkew(Client& client) {
  auto skew = client.ServerClockSkew();
  if (!skew) return {};
  if (SkewBeyond(*skew)) return Fail(ClockSkewError(*skew));
  return {};
}

Error DiagnoseRotation401(Client& client, const Error& err) {
  if (RotationClassOf(err) != kRotationRefused) return err;
  auto skew = client.ServerClockSkew();
  if (skew && SkewBeyond(*skew)) return ClockSkewError(*skew);
  return err;
}

std::string PubkeySHA256(std::string_view pem) { return crypto::SHA256Hex(pem); }

Result<Client::RotationID> Client::RotationIdentity() const {
  RotationID id;
  {
    std::shared_lock lock(token_mu_);
    id.seed = device_seed_;
    id.org = org_id_;
  }
  id.cloud_id = CloudUUID();
  if (id.seed.empty() || id.cloud_id.empty() || id.org.empty()) {
    return Fail(WrapAs(Error(kErrDeviceKeyNotEligible),
                       fmt::format("{}: device_key={} machine_id={} org_id={}", kErrDeviceKeyNotEligible.text,
                                   !id.seed.empty(), textfmt::QuoteText(id.cloud_id), textfmt::QuoteText(id.org))));
  }
  return id;
}

Result<std::string> Client::RotationClaims(const RotationID& id, std::string_view audience, std::string_view extra_key,
                                           std::string_view extra_value) const {
  auto nonce = crypto::RandomBytes(16);
  if (!nonce) return Fail(Wrap(nonce.error(), "read nonce randomness"));
  crypto::CanonicalMap claims;
  claims.emplace("aud", std::string(audience));
  claims.emplace("iat", textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock_->Now().wall)));
  claims.emplace("machine_id", id.cloud_id);
  claims.emplace("nonce", crypto::HexEncode(nonce->view()));
  claims.emplace("org_id", id.org);
  if (!extra_key.empty()) claims.emplace(std::string(extra_key), std::string(extra_value));
  return crypto::Canonicalize(claims);
}

Result<outbound::Response> Client::PostRotationVerb(std::string_view path, std::string body, std::size_t cap) {
  auto req = NewOriginRequest(api_url_, "POST", api_url_ + std::string(path), std::move(body));
  if (!req) return Fail(req.error());
  if (auto st = SetBearer(*req, true); !st) return Fail(st.error());
  auto resp = Send(*req, cap);
  if (!resp) {
    return Fail(MakeRotationError(
        kRotationUnavailable,
        fmt::format("rotation request failed in transport (staying on current key): {}", resp.error().Text())));
  }
  return resp;
}

Result<RotateBindResult> Client::RotateBind(std::string_view new_pubkey_pem, const crypto::Secret& new_seed) {
  auto id = RotationIdentity();
  if (!id) return Fail(id.error());
  auto canonical = RotationClaims(*id, kRotationAudience, "new_pubkey", new_pubkey_pem);
  if (!canonical) return Fail(Wrap(canonical.error(), "canonicalize rotation claims"));
  auto sig_old = Sign(id->seed, *canonical);
  if (!sig_old) return Fail(sig_old.error());
  auto sig_new = Sign(new_seed, *canonical);
  if (!sig_new) return Fail(sig_new.error());
  auto resp = PostRotationVerb("/v1/machines/pubkeys",
                               SignedBody(*canonical, {{"sig_old", *sig_old}, {"sig_new", *sig_new}}),
                               kDefaultAnswerCap + 1);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(RotationStatusError("rotation-bind", resp->status));
  if (resp->body.size() > kDefaultAnswerCap) {
    return Fail(Wrap(Errorf("answer body exceeds {} bytes", kDefaultAnswerCap), "decode rotation-bind response"));
  }
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode rotation-bind response"));
  RotateBindResult out;
  json::Fields f("RotateBindResult");
  f.String("binding_id", &out.binding_id).String("pubkey", &out.pubkey).String("created_at", &out.created_at);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode rotation-bind response"));
  if (out.binding_id.empty() || out.pubkey.empty()) return Fail(Error("rotation-bind response missing binding_id or pubkey"));
  return out;
}

Status Client::ProveKey(const crypto::Secret& seed) {
  auto id = RotationIdentity();
  if (!id) return Fail(id.error());
  auto canonical = RotationClaims(*id, kMachineTokenAudience, "", "");
  if (!canonical) return Fail(canonical.error());
  auto sig = Sign(seed, *canonical);
  if (!sig) return Fail(sig.error());
  // The answer may carry a machine token; a proof adopts none.
  auto resp = PostRotationVerb("/v1/machines/token", SignedBody(*canonical, {{"signature", *sig}}), kDefaultAnswerCap);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200 && resp->status != 201) return Fail(RotationStatusError("possession-proof", resp->status));
  return {};
}

Result<std::int64_t> Client::RetirePubkey(const crypto::Secret& signing_seed, std::string_view retire_pubkey_pem) {
  auto id = RotationIdentity();
  if (!id) return Fail(id.error());
  auto canonical = RotationClaims(*id, kRetireAudience, "retire_pubkey", retire_pubkey_pem);
  if (!canonical) return Fail(Wrap(canonical.error(), "canonicalize retire claims"));
  auto sig = Sign(signing_seed, *canonical);
  if (!sig) return Fail(sig.error());
  auto resp = PostRotationVerb("/v1/machines/pubkeys/retire", SignedBody(*canonical, {{"signature", *sig}}),
                               kDefaultAnswerCap + 1);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(RotationStatusError("retire", resp->status));
  if (resp->body.size() > kDefaultAnswerCap) {
    return Fail(Wrap(Errorf("answer body exceeds {} bytes", kDefaultAnswerCap), "decode retire response"));
  }
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode retire response"));
  std::int64_t retired = 0;
  json::Fields f("retireResponse");
  f.Int("retired", &retired);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode retire response"));
  return retired;
}

Result<std::chrono::nanoseconds> Client::ServerClockSkew() {
  auto req = NewOriginRequest(api_url_, "HEAD", api_url_ + "/", std::nullopt);
  if (!req) return Fail(req.error());
  if (auto st = SetBearer(*req, false); !st) return Fail(st.error());
  auto resp = Send(*req, 4096);
  if (!resp) return Fail(resp.error());
  auto server = ResponseDate(resp->header);
  if (!server) return Fail(server.error());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().wall - *server);
}

}  // namespace tovra::cloud

namespace tovra::cloud {

Status Client::RotationEligible() const {
  auto id = RotationIdentity();
  if (!id) return Fail(id.error());
  return {};
}

}  // namespace tovra::cloud
