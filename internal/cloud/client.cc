#include "internal/cloud/client.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "internal/cloud/machine_id.h"
#include "internal/cloud/redirect.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/outbound/rules.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::cloud {

Error MakeStatusError(std::string_view op, int code) {
  auto d = std::make_shared<StatusError>();
  d->op = std::string(op);
  d->code = code;
  return Errorf("{} returned status {}", op, code).WithDetail(std::move(d));
}

Error MakeTenantPinMismatchError(std::string pinned_org_id, std::string token_org_id) {
  const std::string pinned = pinned_org_id.empty() ? "(unknown)" : pinned_org_id;
  const std::string token_side = token_org_id.empty()
                                     ? std::string("a different org (the platform did not say which)")
                                     : fmt::format("org {}", token_org_id);
  auto d = std::make_shared<TenantPinMismatchError>();
  d->pinned_org_id = std::move(pinned_org_id);
  d->token_org_id = std::move(token_org_id);
  return WrapAs(MakeStatusError("register", 409),
                fmt::format("the platform refused registration (409 {}): this install bundle is pinned to org {}, "
                            "but the deploy token belongs to {}. Reinstall with the install bundle for the token's "
                            "tenant, or with a deploy token from org {}",
                            "tenant_pin_mismatch", pinned, token_side, pinned))
      .WithDetail(std::move(d));
}

int StatusCode(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  return s != nullptr ? s->code : 0;
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  const std::string_view v = textfmt::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  std::int64_t secs = 0;
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, secs);
  const bool decimal = !v.empty() && (v.front() == '-' || (v.front() >= '0' && v.front() <= '9'));
  if (decimal && p == end && ec == std::errc()) {
    if (secs < 0) return std::nullopt;
    constexpr std::int64_t kMaxSeconds = 9223372036;
    return std::chrono::seconds(std::min(secs, kMaxSeconds));
  }
  if (decimal && p == end && ec == std::errc::result_out_of_range) {
    if (v.front() == '-') return std::nullopt;
    return std::chrono::seconds(9223372036);
  }
  auto date = ParseHTTPDate(v);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*date - now);
}

std::int64_t HeaderInt(const outbound::Header& header, std::string_view name) {
  const std::string raw = header.Get(name);
  const std::string_view v = textfmt::TrimSpace(raw);
  if (v.empty() || v.front() < '0' || v.front() > '9') return -1;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

std::string NormalizeETag(std::string_view value) {
  std::string_view v = textfmt::TrimSpace(value);
  if (v.size() > 1 && v.starts_with("W/")) v.remove_prefix(2);
  v = textfmt::TrimSpace(v);
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

Result<std::set<std::string>> AdvertisedNames(std::string_view raw) {
  std::set<std::string> out;
  if (textfmt::TrimSpace(raw).empty()) return out;
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  const json::Value v = doc->Root();
  if (v.IsNull()) return out;
  if (!v.IsArray()) return Fail(Errorf("json: cannot decode {} into a value of type list of strings", json::KindName(v.kind())));
  for (const json::Value e : v.Elements()) {
    if (!e.IsString()) {
      return Fail(Errorf("json: cannot decode {} into a value of type string", json::KindName(e.kind())));
    }
    if (!e.String().empty()) out.emplace(e.String());
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  const bool dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '~' || (c == '.' && !dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::chrono::nanoseconds NextRefreshAfter(std::chrono::system_clock::time_point acquired,
                                          std::chrono::system_clock::time_point expiry,
                                          std::chrono::system_clock::time_point now) {
  const auto life = std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - acquired);
  const auto at = acquired + std::chrono::duration_cast<std::chrono::system_clock::duration>(life / 2);
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
  if (wait < std::chrono::seconds(60)) wait = std::chrono::seconds(60);
  return wait;
}

Client::Client(std::string api_url, std::string token, std::string machine_id, ClientOptions options)
    : api_url_(std::move(api_url)),
      machine_id_(std::move(machine_id)),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? opts_.clock : &clock::System()),
      token_(std::move(token)) {
  if (!opts_.env) opts_.env = ProcessPinEnv();
  if (opts_.resolver.clock == nullptr) opts_.resolver.clock = clock_;
  origins_ = std::make_shared<Origins>();
  origins_->api_url = api_url_;
  resolver_ = std::make_shared<ResilientResolver>(opts_.resolver);
  httpclient::Options http;
  http.exchange_timeout = kExchangeLimit;
  http.connect_timeout = std::chrono::seconds(10);
  http.expect_continue_timeout = std::chrono::seconds(1);
  http.max_idle_connections = 100;
  http.max_connection_age_seconds = 90;
  std::shared_ptr<ResilientResolver> r = resolver_;
  http.resolve = [r](std::string_view host, std::stop_token stop) { return r->Resolve(host, stop); };
  http.on_connected = [r](std::string_view host, const httpclient::Resolved& res) { r->Connected(host, res); };
  http.redirect = [o = origins_](const outbound::Request& next, const std::vector<outbound::Request>& via) {
    return CheckRedirectFor(*o, next, via);
  };
  PinningResult pinned = ApplyPinningReport(std::move(http), api_url_, opts_.env);
  http_ = std::move(pinned.sender);
  tls_pin_ = std::move(pinned.report);
  api_mode_ = pinned.mode;
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(std::string api_url, std::string token, ClientOptions options) {
  return std::make_unique<Client>(std::move(api_url), std::move(token), GenerateMachineID(), std::move(options));
}

std::string Client::Token() const {
  std::shared_lock lock(token_mu_);
  if (!ephemeral_token_.empty() && clock_->Now().wall < ephemeral_expiry_) return ephemeral_token_;
  return token_;
}

void Client::SetToken(std::string token) {
  std::unique_lock lock(token_mu_);
  token_ = std::move(token);
}

Status Client::SetIngestURL(std::string_view url) {
  auto set = [this](std::string v) {
    std::lock_guard lock(origins_->mu);
    origins_->ingest_url = std::move(v);
  };
  if (url.empty()) {
    set("");
    return {};
  }
  PinDecision d = DecidePin(url, opts_.env);
  if (d.mode == PinMode::kRefuse) {
    set("");
    return Fail(Errorf("refusing ingest endpoint {}: {}", textfmt::QuoteText(url), d.text));
  }
  const PinMode api = DecidePin(api_url_, opts_.env).mode;
  if (api != d.mode) {
    set("");
    return Fail(Errorf(
        "ingest endpoint {} needs verification mode {} but the API endpoint uses {}; one client cannot honour both — "
        "configure both endpoints the same way",
        textfmt::QuoteText(url), PinModeName(d.mode), PinModeName(api)));
  }
  set(std::string(url));
  return {};
}

std::string Client::IngestURL() const {
  std::lock_guard lock(origins_->mu);
  return origins_->ingest_url;
}

std::string Client::CloudUUID() const {
  std::lock_guard lock(ids_mu_);
  return cloud_uuid_;
}

void Client::SetCloudUUID(std::string id) {
  std::lock_guard lock(ids_mu_);
  cloud_uuid_ = std::move(id);
}

std::string Client::IPAddress() const {
  std::lock_guard lock(ids_mu_);
  return ip_address_;
}

void Client::SetIPAddress(std::string ip) {
  std::lock_guard lock(ids_mu_);
  ip_address_ = std::move(ip);
}

void Client::SetExpectedOrgID(std::string org) {
  std::unique_lock lock(token_mu_);
  expected_org_id_ = std::move(org);
}

std::string Client::ExpectedOrgID() const {
  std::shared_lock lock(token_mu_);
  return expected_org_id_;
}

void Client::SetCohort(std::string cohort) {
  std::unique_lock lock(pack_mu_);
  cohort_ = std::move(cohort);
}

void Client::SetPackReporter(PackReporter reporter) {
  std::unique_lock lock(pack_mu_);
  pack_reporter_ = std::move(reporter);
}

std::optional<HeartbeatPack> Client::AdoptedPack() const {
  PackReporter reporter;
  {
    std::shared_lock lock(pack_mu_);
    reporter = pack_reporter_;
  }
  if (!reporter) return std::nullopt;
  return reporter();
}

std::optional<std::string> Client::ReportedCohort(const std::optional<HeartbeatPack>& pack) const {
  {
    std::shared_lock lock(pack_mu_);
    if (!cohort_.empty()) return cohort_;
  }
  if (pack && !pack->cohort.empty()) return pack->cohort;
  return std::nullopt;
}

void Client::StartBackgroundTasks(const task::Context& ctx) {
  if (resolver_) resolver_->StartCachePersister(ctx);
}

bool Client::AcceptsTamperField(std::string_view name) const {
  std::shared_lock lock(accepted_mu_);
  return accepted_tamper_fields_.contains(std::string(name));
}

void Client::LearnAcceptedTamperFields(std::string_view raw) {
  auto names = AdvertisedNames(raw);
  if (!names) {
    log::Warn(
        "heartbeat: accepted_tamper_fields is not a list of strings ({}): ignoring this advertisement, the "
        "previously learned set stands: {}",
        textfmt::QuoteText(raw.substr(0, 200)), names.error());
    return;
  }
  std::unique_lock lock(accepted_mu_);
  accepted_tamper_fields_ = std::move(*names);
}

Status Client::CheckRedirect(const outbound::Request& next, const std::vector<outbound::Request>& via) const {
  return CheckRedirectFor(*origins_, next, via);
}

Status Client::CheckRedirectFor(const Origins& o, const outbound::Request& next,
                                const std::vector<outbound::Request>& via) {
  if (auto st = RefuseCredentialDowngrade(next, via); !st) return st;
  std::vector<std::string> origins;
  origins.push_back(o.api_url);
  {
    std::lock_guard lock(o.mu);
    origins.push_back(o.ingest_url);
  }
  const outbound::Rule any = outbound::AnyOrigin(origins);
  if (!via.empty() && any(via.front().url).has_value()) return outbound::CheckURL(next.url, {any});
  return {};
}

Result<outbound::Request> Client::NewOriginRequest(std::string_view base, std::string_view method,
                                                   std::string_view url, std::optional<std::string> body) const {
  return outbound::NewRequest(std::stop_token{}, method, url, std::move(body), {outbound::SameOrigin(base)});
}

Status Client::SetBearer(outbound::Request& req, bool json_body) const {
  if (auto st = req.header.Set("Authorization", "Bearer " + Token()); !st) return st;
  if (json_body) return req.header.Set("Content-Type", "application/json");
  return {};
}

Result<outbound::Response> Client::Send(const outbound::Request& req, std::size_t cap) {
  return http_->DoLimited(req, cap);
}

void Client::Sleep(std::chrono::nanoseconds d) const {
  if (opts_.sleep) {
    opts_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace tovra::cloud
