// The device key on the client and the machine-token exchange: a signed
// device-key assertion traded for a short-lived bearer token, refreshed at
// half-life.
#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/random.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {

Status Client::SetDeviceKey(const crypto::KeyPair& pair) {
  auto block = crypto::DecodePem(pair.private_key.view());
  if (!block) return Fail(Error("decode device private key: no PEM block found"));
  auto parsed = crypto::ParsePkcs8(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse device private key"));
  if (!parsed->is_ed25519) return Fail(Errorf("device private key is {}, want ed25519", parsed->type_name));
  std::unique_lock lock(token_mu_);
  device_seed_ = std::move(parsed->seed);
  signing_pubkey_ = pair.public_key;
  return {};
}

std::string Client::SigningPubkey() const {
  std::shared_lock lock(token_mu_);
  return signing_pubkey_;
}

void Client::SetOrgID(std::string org) {
  std::unique_lock lock(token_mu_);
  org_id_ = std::move(org);
}

std::string Client::OrgID() const {
  std::shared_lock lock(token_mu_);
  return org_id_;
}

authlane::State Client::AuthLane() const {
  std::shared_lock lock(token_mu_);
  if (!ephemeral_token_.empty() && clock_->Now().wall < ephemeral_expiry_) return authlane::kDeviceKey;
  return authlane::kConfigToken;
}

EphemeralWindow Client::GetEphemeralWindow() const {
  std::shared_lock lock(token_mu_);
  if (ephemeral_token_.empty() || !(clock_->Now().wall < ephemeral_expiry_)) return {};
  return EphemeralWindow{ephemeral_acquired_, ephemeral_expiry_, true};
}

Result<Client::Assertion> Client::MintAssertion(std::chrono::system_clock::time_point at,
                                                std::string_view audience) const {
  crypto::Secret seed;
  std::string org;
  {
    std::shared_lock lock(token_mu_);
    seed = device_seed_;
    org = org_id_;
  }
  const std::string cloud_id = CloudUUID();
  if (seed.empty() || cloud_id.empty() || org.empty()) {
    return Fail(WrapAs(Error(kErrDeviceKeyNotEligible),
                       fmt::format("{}: device_key={} machine_id={} org_id={}", kErrDeviceKeyNotEligible.text,
                                   !seed.empty(), textfmt::QuoteText(cloud_id), textfmt::QuoteText(org))));
  }
  auto nonce = crypto::RandomBytes(16);
  if (!nonce) return Fail(Wrap(nonce.error(), "read nonce randomness"));
  crypto::CanonicalMap claims;
  claims.emplace("aud", std::string(audience));
  claims.emplace("iat", textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at)));
  claims.emplace("machine_id", cloud_id);
  claims.emplace("nonce", crypto::HexEncode(nonce->view()));
  claims.emplace("org_id", org);
  auto canonical = crypto::Canonicalize(claims);
  if (!canonical) return Fail(Wrap(canonical.error(), "canonicalize assertion claims"));
  auto sig = crypto::Ed25519Sign(seed.view(), *canonical);
  if (!sig) return Fail(Wrap(sig.error(), "sign assertion"));
  return Assertion{crypto::Base64Encode(*canonical), crypto::Base64Encode(*sig), std::move(*canonical)};
}

Result<ExchangeResult> Client::ExchangeAssertion() {
  auto minted = MintAssertion(clock_->Now().wall, kMachineTokenAudience);
  if (!minted) return Fail(minted.error());
  json::Writer w;
  w.BeginObject();
  w.StringField("assertion", minted->assertion);
  w.StringField("signature", minted->signature);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal machine-token request"));
  auto req = NewOriginRequest(api_url_, "POST", api_url_ + "/v1/machines/token", std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create machine-token request"));
  if (auto st = SetBearer(*req, true); !st) return Fail(Wrap(st.error(), "create machine-token request"));
  auto resp = Send(*req, kDefaultAnswerCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "machine-token request failed"));
  if (resp->status != 200 && resp->status != 201) return Fail(MakeStatusError("machine-token", resp->status));
  if (resp->body.size() > kDefaultAnswerCap) {
    return Fail(Wrap(Errorf("answer body exceeds {} bytes", kDefaultAnswerCap), "decode machine-token response"));
  }
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode machine-token response"));
  std::string token, expires_at, service_token, service_expires_at;
  json::Fields f("machineTokenResponse");
  f.String("token", &token)
      .String("expires_at", &expires_at)
      .String("service_token", &service_token)
      .String("service_token_expires_at", &service_expires_at);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode machine-token response"));
  if (token.empty()) return Fail(Error("machine-token response carried no token"));
  auto expiry = textfmt::ParseRFC3339(expires_at);
  if (!expiry) {
    return Fail(WrapAs(expiry.error(), fmt::format("machine-token response expires_at {} did not parse as RFC3339: {}",
                                                   textfmt::QuoteText(expires_at), expiry.error().Text())));
  }
  const auto acquired = clock_->Now().wall;
  if (!(*expiry > acquired)) {
    return Fail(Errorf("machine-token response was already expired (expires_at={})", expires_at));
  }
  if (*expiry > acquired + std::chrono::hours(24)) *expiry = acquired + std::chrono::hours(24);
  {
    std::unique_lock lock(token_mu_);
    ephemeral_token_ = token;
    ephemeral_expiry_ = *expiry;
    ephemeral_acquired_ = acquired;
  }
  log::Info("device-key token exchange succeeded: auth lane is device_key until {} (then refresh at half-life)",
            textfmt::FormatRFC3339(*expiry));
  ExchangeResult out;
  if (service_token.empty()) return out;
  auto succ = textfmt::ParseRFC3339(service_expires_at);
  if (!succ) {
    log::Warn(
        "token exchange offered a rotated service token whose expiry {} did not parse as RFC3339 — keeping the "
        "incumbent durable credential (still valid); the platform re-offers at the next exchange: {}",
        textfmt::QuoteText(service_expires_at), succ.error());
    return out;
  }
  if (!(*succ > acquired)) {
    log::Warn(
        "token exchange offered an already-expired rotated service token (expires_at={}) — keeping the incumbent "
        "durable credential (still valid)",
        service_expires_at);
    return out;
  }
  out.service_token = std::move(service_token);
  out.service_token_expires_at = *succ;
  return out;
}

}  // namespace tovra::cloud
