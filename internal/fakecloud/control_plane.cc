#include "internal/fakecloud/control_plane.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::fakecloud {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> RawKey(const std::string& pem) {
  auto block = crypto::DecodePem(pem);
  if (!block) return std::nullopt;
  auto pub = crypto::ParseSpki(block->bytes);
  if (!pub || !pub->is_ed25519) return std::nullopt;
  return pub->raw;
}

std::string Member(const json::Value& obj, std::string_view name) {
  auto v = obj.FindExact(name);
  if (!v || !v->IsString()) return {};
  return std::string(v->String());
}

std::string Quoted(std::string_view s) {
  json::Writer w;
  w.String(s);
  auto out = w.Finish();
  return out ? *out : std::string("\"\"");
}

Answer JSON(int status, std::string body) { return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)}; }

}  // namespace

ControlPlane::ControlPlane(ControlPlaneOptions options) : opts_(std::move(options)) {}

Handler ControlPlane::handler() {
  return [this](const Recorded& r) { return Route(r); };
}

void ControlPlane::FailNext(std::string_view op, int status, int times) {
  std::lock_guard lock(mu_);
  fail_[std::string(op)] = {status, times};
}

void ControlPlane::BindKey(const std::string& pubkey_pem) {
  std::lock_guard lock(mu_);
  live_.push_back(Trim(pubkey_pem));
}

void ControlPlane::UnbindAll() {
  std::lock_guard lock(mu_);
  live_.clear();
}

int ControlPlane::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}
std::string ControlPlane::registered_pubkey() const {
  std::lock_guard lock(mu_);
  return registered_pubkey_;
}
std::vector<std::string> ControlPlane::live_keys() const {
  std::lock_guard lock(mu_);
  return live_;
}
std::vector<std::string> ControlPlane::retired_keys() const {
  std::lock_guard lock(mu_);
  return retired_;
}
std::vector<std::string> ControlPlane::verified() const {
  std::lock_guard lock(mu_);
  return verified_;
}
std::vector<std::string> ControlPlane::tokens_issued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}
int ControlPlane::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}
std::string ControlPlane::last_heartbeat_body() const {
  std::lock_guard lock(mu_);
  return last_heartbeat_body_;
}
std::string ControlPlane::last_heartbeat_auth() const {
  std::lock_guard lock(mu_);
  return last_heartbeat_auth_;
}

std::optional<Answer> ControlPlane::Injected(std::string_view op) {
  auto it = fail_.find(std::string(op));
  if (it == fail_.end() || it->second.second == 0) return std::nullopt;
  if (it->second.second > 0) --it->second.second;
  return JSON(it->second.first, R"({"error":"injected"})");
}

std::string ControlPlane::Date() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + opts_.clock_offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::string> ControlPlane::Verify(const std::string& assertion_b64, const std::string& sig_b64,
                                                const std::string& audience, const std::string* key) const {
  auto claims = crypto::Base64Decode(assertion_b64);
  auto sig = crypto::Base64Decode(sig_b64);
  if (!claims || !sig) return std::nullopt;
  auto doc = json::Parse(*claims);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  if (Member(doc->Root(), "aud") != audience || Member(doc->Root(), "machine_id") != opts_.machine_id ||
      Member(doc->Root(), "org_id") != opts_.org_id) {
    return std::nullopt;
  }
  std::vector<std::string> keys = key != nullptr ? std::vector<std::string>{*key} : live_;
  for (const auto& k : keys) {
    auto raw = RawKey(k);
    if (raw && crypto::Ed25519Verify(*raw, *claims, *sig)) return *claims;
  }
  return std::nullopt;
}

std::optional<Answer> ControlPlane::Route(const Recorded& r) {
  std::lock_guard lock(mu_);
  const std::string date = Date();
  auto with_date = [&](Answer a) {
    a.headers.emplace_back("Date", date);
    return a;
  };
  if (r.method == "HEAD" && r.path == "/") return with_date(Answer{200, {}, ""});
  auto doc = json::Parse(r.body);
  const bool obj = doc && doc->Root().IsObject();
  if (r.method == "POST" && r.path == "/v1/machines/register") {
    if (auto a = Injected(kOpRegister)) return with_date(*a);
    ++registrations_;
    if (obj) {
      registered_pubkey_ = Member(doc->Root(), "signing_pubkey");
      if (!registered_pubkey_.empty()) live_.push_back(Trim(registered_pubkey_));
    }
    std::string body = fmt::format(R"({{"machine_id":{},"org_id":{})", Quoted(opts_.machine_id), Quoted(opts_.org_id));
    if (!opts_.service_token.empty()) body += fmt::format(R"(,"service_token":{})", Quoted(opts_.service_token));
    return with_date(JSON(201, body + "}"));
  }
  if (r.method == "POST" && r.path == "/v1/machines/token") {
    if (auto a = Injected(kOpToken)) return with_date(*a);
    if (!obj || !Verify(Member(doc->Root(), "assertion"), Member(doc->Root(), "signature"), opts_.token_audience,
                        nullptr)) {
      return with_date(JSON(401, R"({"error":"bad assertion"})"));
    }
    verified_.emplace_back("token");
    const std::string token = fmt::format("mt-{}", tokens_.size() + 1);
    tokens_.push_back(token);
    const auto expiry = std::chrono::system_clock::now() + opts_.clock_offset + opts_.token_life;
    const std::time_t t = std::chrono::system_clock::to_time_t(expiry);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return with_date(JSON(200, fmt::format(R"({{"token":{},"expires_at":"{}"}})", Quoted(token), buf)));
  }
  if (r.method == "POST" && r.path == "/v1/machines/pubkeys") {
    if (auto a = Injected(kOpBind)) return with_date(*a);
    if (!obj) return with_date(JSON(400, "{}"));
    const std::string assertion = Member(doc->Root(), "assertion");
    auto claims = Verify(assertion, Member(doc->Root(), "sig_old"), opts_.rotation_audience, nullptr);
    if (!claims) return with_date(JSON(401, R"({"error":"sig_old"})"));
    auto cdoc = json::Parse(*claims);
    const std::string new_pub = Trim(Member(cdoc->Root(), "new_pubkey"));
    if (!Verify(assertion, Member(doc->Root(), "sig_new"), opts_.rotation_audience, &new_pub)) {
      return with_date(JSON(401, R"({"error":"sig_new"})"));
    }
    verified_.emplace_back("bind:sig_old");
    verified_.emplace_back("bind:sig_new");
    if (std::find(live_.begin(), live_.end(), new_pub) == live_.end()) live_.push_back(new_pub);
    const std::string binding = fmt::format("bind-{}", ++bindings_);
    return with_date(JSON(200, fmt::format(R"({{"binding_id":{},"pubkey":{},"created_at":"now"}})", Quoted(binding),
                                           Quoted(Member(cdoc->Root(), "new_pubkey")))));
  }
  if (r.method == "POST" && r.path == "/v1/machines/pubkeys/retire") {
    if (auto a = Injected(kOpRetire)) return with_date(*a);
    if (!obj) return with_date(JSON(400, "{}"));
    auto claims = Verify(Member(doc->Root(), "assertion"), Member(doc->Root(), "signature"), opts_.retire_audience,
                         nullptr);
    if (!claims) return with_date(JSON(401, R"({"error":"bad assertion"})"));
    verified_.emplace_back("retire");
    auto cdoc = json::Parse(*claims);
    const std::string gone = Trim(Member(cdoc->Root(), "retire_pubkey"));
    int n = 0;
    for (auto it = live_.begin(); it != live_.end();) {
      if (*it == gone) {
        it = live_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    if (n > 0) retired_.push_back(gone);
    return with_date(JSON(200, fmt::format(R"({{"retired":{}}})", n)));
  }
  if (r.method == "POST" && r.path == "/v1/machines/" + opts_.machine_id + "/heartbeat") {
    if (auto a = Injected(kOpHeartbeat)) return with_date(*a);
    ++heartbeats_;
    last_heartbeat_body_ = r.body;
    last_heartbeat_auth_ = r.Header("Authorization");
    return with_date(JSON(200, fmt::format(R"({{"policy_hash":{},"org_id":{}}})", Quoted(opts_.policy_hash),
                                           Quoted(opts_.org_id))));
  }
  return std::nullopt;
}

}  // namespace tovra::fakecloud
