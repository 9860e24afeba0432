#include "internal/cloud/run_client.h"

#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/cloud/client_errors.h"
#include "internal/cloud/pin.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/outbound/rules.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/cut.h"

namespace tovra::cloud {
namespace {

constexpr std::chrono::seconds kRunExchangeLimit{30};
constexpr std::chrono::seconds kApprovalLimit{35};

bool LowerHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

httpclient::Options RefusingRedirects(httpclient::Options o, std::chrono::seconds limit) {
  o.exchange_timeout = limit;
  o.redirect = [](const outbound::Request& next, const std::vector<outbound::Request>&) -> Status {
    return Fail(Errorf("refusing to follow a redirect to {}: run-lifecycle requests never follow redirects",
                       textfmt::QuoteText(next.url.String())));
  };
  return o;
}

Error TypedError(std::shared_ptr<ErrorDetail> d, std::string text) { return Error(std::move(text)).WithDetail(std::move(d)); }

struct ErrorBody {
  std::string error;
  std::optional<std::int64_t> retry_after_seconds;
  std::string reason;
  std::string minimum;
};

ErrorBody ReadErrorBody(std::string_view body) {
  ErrorBody b;
  auto doc = json::Parse(body.substr(0, kRunSmallCap));
  if (!doc) return {};
  json::Fields f("runErrorBody");
  f.String("error", &b.error).OptInt("retry_after_seconds", &b.retry_after_seconds).String("reason", &b.reason).String(
      "minimum", &b.minimum);
  if (!f.Decode(doc->Root())) return {};
  return b;
}

Result<json::Document> DecodeCapped(const outbound::Response& resp, std::size_t cap) {
  if (resp.body.size() > cap) return Fail(Errorf("answer body exceeds {} bytes", cap));
  return json::Parse(resp.body);
}

}  // namespace

bool ValidRunToken(std::string_view token) {
  if (!token.starts_with(kRunTokenPrefix)) return false;
  const std::string_view hex = token.substr(kRunTokenPrefix.size());
  return hex.size() == 64 && LowerHex(hex);
}

bool ValidPackDigest(std::string_view digest) {
  return digest.starts_with("sha256:") && digest.size() == 7 + 64 && LowerHex(digest.substr(7));
}

bool ValidHoldID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !LowerHex(id.substr(i, 1))) return false;
  }
  return true;
}

std::string CapRefusedReason(std::string_view text) {
  std::string valid;
  for (std::string_view rest = text; !rest.empty();) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(rest);
    if (r.valid) valid.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  std::string clean;
  for (std::string_view rest = valid; !rest.empty();) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(rest);
    const bool control = r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (!control) clean.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  return clean.substr(0, textutil::CutIndex(clean, 200));
}

std::optional<Error> RunErrorFromResponse(const outbound::Response& resp, std::chrono::system_clock::time_point now) {
  switch (resp.status) {
    case 401: {
      auto d = std::make_shared<RunAuthError>();
      d->status = 401;
      d->reason = ReadErrorBody(resp.body).reason;
      std::string text = d->reason.empty() ? fmt::format("run auth error {}", d->status)
                                           : fmt::format("run auth error {} ({})", d->status, d->reason);
      return TypedError(d, std::move(text));
    }
    case 403: {
      auto d = std::make_shared<RunAuthError>();
      d->status = 403;
      return TypedError(d, "run auth error 403");
    }
    case 409:
    case 426: {
      const ErrorBody b = ReadErrorBody(resp.body);
      if ((resp.status == 409 && b.error == "variant_not_ready") || (resp.status == 426 && b.error == "agent_base_too_old")) {
        auto d = std::make_shared<RunRefusedError>();
        d->status = resp.status;
        d->reason = b.error;
        d->minimum = CapRefusedReason(b.minimum);
        std::string text = d->minimum.empty()
                               ? fmt::format("registration refused ({}): {}", d->status, d->reason)
                               : fmt::format("registration refused ({}): {} (minimum agent-base {})", d->status, d->reason,
                                             d->minimum);
        return TypedError(d, std::move(text));
      }
      return std::nullopt;
    }
    case 429:
    case 503: {
      const ErrorBody b = ReadErrorBody(resp.body);
      std::chrono::nanoseconds wait{0};
      if (b.retry_after_seconds) {
        wait = std::chrono::seconds(std::clamp<std::int64_t>(*b.retry_after_seconds, 0, 3600));
      } else if (auto h = ParseRetryAfter(resp.header.Get("Retry-After"), now)) {
        wait = *h;
      }
      auto d = std::make_shared<RunCapacityError>();
      d->status = resp.status;
      d->retry_after = wait;
      return TypedError(d, fmt::format("run request at capacity, retry after {}", textfmt::FormatDuration(wait)));
    }
    default:
      return std::nullopt;
  }
}

RunClient::RunClient(std::string api_url, std::optional<httpclient::Options> base) : api_url_(std::move(api_url)) {
  httpclient::Options o = base.value_or(httpclient::Options{});
  http_ = std::make_shared<httpclient::Client>(RefusingRedirects(o, kRunExchangeLimit));
  approval_http_ = std::make_shared<httpclient::Client>(RefusingRedirects(o, kApprovalLimit));
}

Result<outbound::Request> RunClient::NewRunOriginRequest(std::stop_token stop, std::string_view method, std::string url,
                                                         std::optional<std::string> body) const {
  return outbound::NewRequest(stop, method, url, std::move(body), {outbound::SameOrigin(api_url_)});
}

Status RunClient::CheckRunApprovalOrigin() const {
  PinDecision d = DecidePin(api_url_, ProcessPinEnv());
  if (d.mode == PinMode::kRefuse) return Fail(Errorf("remote approval: api url refused: {}", d.text));
  return {};
}

namespace {

Status Prepare(outbound::Request& req, std::string_view token, bool json) {
  if (json) {
    if (auto st = req.header.Set("Content-Type", "application/json"); !st) return st;
  }
  return req.header.Set("Authorization", "Bearer " + std::string(token));
}

}  // namespace

Result<RunRegistration> RunClient::Register(std::stop_token stop, std::string_view workload_id, std::string_view token,
                                            const RunRegisterRequest& in) {
  json::Writer w;
  w.BeginObject();
  w.StringField("container_session_id", in.container_session_id);
  w.StringField("tovra_version", in.tovra_version);
  w.StringField("arch", in.arch);
  w.StringField("image_digest", in.image_digest, json::Omit::kEmpty);
  w.Key("harnesses");
  if (in.harnesses) {
    w.BeginArray();
    for (const auto& h : *in.harnesses) w.String(h);
    w.EndArray();
  } else {
    w.Null();
  }
  w.StringField("initiator", in.initiator, json::Omit::kEmpty);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal run register request"));
  auto req = NewRunOriginRequest(stop, "POST", api_url_ + "/v1/workloads/" + EscapePathSegment(workload_id) + "/runs",
                                 std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create run register request"));
  if (auto st = Prepare(*req, token, true); !st) return Fail(Wrap(st.error(), "create run register request"));
  auto resp = http_->DoLimited(*req, kRunRegisterCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "run register request failed"));
  if (auto typed = RunErrorFromResponse(*resp, std::chrono::system_clock::now())) return Fail(*typed);
  if (resp->status != 201) return Fail(MakeStatusError("run-register", resp->status));
  auto doc = DecodeCapped(*resp, kRunRegisterCap);
  if (!doc) return Fail(Wrap(doc.error(), "decode run register response"));
  RunRegistration r;
  json::Fields pack("RunPack");
  pack.Int("serial", &r.pack.serial).String("digest", &r.pack.digest).String("url", &r.pack.url);
  json::Fields f("RunRegistration");
  f.String("org_id", &r.org_id)
      .String("workload_id", &r.workload_id)
      .String("run_id", &r.run_id)
      .String("run_token", &r.run_token)
      .Int("lease_seconds", &r.lease_seconds)
      .Int("heartbeat_seconds", &r.heartbeat_seconds)
      .Object("pack", &pack)
      .Int("hold_budget_seconds", &r.hold_budget_seconds)
      .Bool("enforcement_enabled", &r.enforcement_enabled)
      .Int("stop_grace_seconds", &r.stop_grace_seconds)
      .Int("flush_timeout_seconds", &r.flush_timeout_seconds)
      .Int("agent_nproc", &r.agent_nproc);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode run register response"));
  if (!ValidRunToken(r.run_token)) return Fail(Error("run register 201 carried a malformed run_token"));
  if (!r.pack.digest.empty() && !ValidPackDigest(r.pack.digest)) {
    return Fail(Errorf("run register 201 carried a malformed pack digest {}", textfmt::QuoteText(r.pack.digest)));
  }
  return r;
}

Result<RunHeartbeatResult> RunClient::Heartbeat(std::stop_token stop, std::string_view run_id, std::string_view token,
                                                const RunHeartbeatRequest& in) {
  json::Writer w;
  w.BeginObject();
  w.StringField("status", in.status);
  w.IntField("events_sent", in.events_sent);
  w.IntField("events_dropped", in.events_dropped);
  w.IntField("blind_tunnels", in.blind_tunnels);
  w.Key("tamper");
  w.BeginObject();
  w.BoolField("config_hash_ok", in.config_hash_ok);
  w.StringField("ruleset_hash", in.ruleset_hash, json::Omit::kEmpty);
  w.EndObject();
  if (in.effective_config) w.RawField("effective_config", *in.effective_config);
  if (in.quarantine) {
    w.Key("quarantine");
    w.BeginObject();
    w.StringField("state", in.quarantine->state);
    w.StringField("reason", in.quarantine->reason, json::Omit::kEmpty);
    w.EndObject();
  }
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal run heartbeat request"));
  auto req = NewRunOriginRequest(stop, "POST", api_url_ + "/v1/runs/" + EscapePathSegment(run_id) + "/heartbeat",
                                 std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create run heartbeat request"));
  if (auto st = Prepare(*req, token, true); !st) return Fail(Wrap(st.error(), "create run heartbeat request"));
  auto resp = http_->DoLimited(*req, kRunSmallCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "run heartbeat request failed"));
  if (auto typed = RunErrorFromResponse(*resp, std::chrono::system_clock::now())) return Fail(*typed);
  if (resp->status != 200) return Fail(MakeStatusError("run-heartbeat", resp->status));
  auto doc = DecodeCapped(*resp, kRunSmallCap);
  if (!doc) return Fail(Wrap(doc.error(), "decode run heartbeat response"));
  RunHeartbeatResult r;
  std::optional<std::string> digest;
  json::Fields f("RunHeartbeatResult");
  f.String("lease_expires_at", &r.lease_expires_at)
      .Bool("enforcement_enabled", &r.enforcement_enabled)
      .OptString("pack_digest", &digest)
      .StringList("commands", &r.commands);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "decode run heartbeat response"));
  r.pack_digest = digest.value_or("");
  if (!r.pack_digest.empty() && !ValidPackDigest(r.pack_digest)) {
    return Fail(Errorf("run heartbeat 200 carried a malformed pack digest {}", textfmt::QuoteText(r.pack_digest)));
  }
  return r;
}

Status RunClient::Deregister(std::stop_token stop, std::string_view run_id, std::string_view token, int exit_code,
                             std::string_view ended_reason) {
  json::Writer w;
  w.BeginObject();
  w.IntField("exit_code", exit_code);
  w.StringField("ended_reason", ended_reason);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "marshal run deregister request"));
  auto req = NewRunOriginRequest(stop, "DELETE", api_url_ + "/v1/runs/" + EscapePathSegment(run_id), std::move(*body));
  if (!req) return Fail(Wrap(req.error(), "create run deregister request"));
  if (auto st = Prepare(*req, token, true); !st) return Fail(Wrap(st.error(), "create run deregister request"));
  auto resp = http_->DoLimited(*req, kRunSmallCap);
  if (!resp) return Fail(Wrap(resp.error(), "run deregister request failed"));
  if (auto typed = RunErrorFromResponse(*resp, std::chrono::system_clock::now())) return Fail(*typed);
  if (resp->status != 204) return Fail(MakeStatusError("run-deregister", resp->status));
  return {};
}

Result<RunClient::Pack> RunClient::FetchPackByDigest(std::stop_token stop, std::string_view digest,
                                                     std::string_view token) {
  if (!ValidPackDigest(digest)) return Fail(Errorf("malformed pack digest {}", textfmt::QuoteText(digest)));
  auto req = NewRunOriginRequest(stop, "GET",
                                 fmt::format("{}/v1/policy-packs/by-digest/{}?{}={}", api_url_, digest, "pack_wire",
                                             kPackWireVersion),
                                 std::nullopt);
  if (!req) return Fail(Wrap(req.error(), "create pack-by-digest request"));
  if (auto st = Prepare(*req, token, false); !st) return Fail(Wrap(st.error(), "create pack-by-digest request"));
  if (auto st = req->header.Set("X-Tovra-Pack-Wire", std::to_string(kPackWireVersion)); !st) {
    return Fail(Wrap(st.error(), "create pack-by-digest request"));
  }
  auto resp = http_->DoLimited(*req, kRunPackCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "pack-by-digest request failed"));
  if (auto typed = RunErrorFromResponse(*resp, std::chrono::system_clock::now())) return Fail(*typed);
  if (resp->status != 200) return Fail(MakeStatusError("run-pack-by-digest", resp->status));
  if (resp->body.size() > kRunPackCap) return Fail(Errorf("pack-by-digest body exceeds {} bytes — refusing", kRunPackCap));
  return Pack{std::move(resp->body),
              PackSignature{resp->header.Get("X-Tovra-Pack-Signature"), resp->header.Get("X-Tovra-Pack-Signing-Key-Id")}};
}

Result<PostHoldResult> RunClient::PostHold(std::stop_token stop, std::string_view run_id, std::string_view token,
                                           std::string_view hold_json, int* status_out) {
  auto set_status = [status_out](int s) {
    if (status_out != nullptr) *status_out = s;
  };
  set_status(0);
  if (run_id.empty()) return Fail(Error("remote hold: no run id"));
  if (auto st = CheckRunApprovalOrigin(); !st) return Fail(st.error());
  auto compact = json::Compact(hold_json);
  if (!compact) return Fail(Error("remote hold: encode failed"));
  auto req = NewRunOriginRequest(stop, "POST", api_url_ + "/v1/runs/" + EscapePathSegment(run_id) + "/holds",
                                 std::move(*compact));
  if (!req) return Fail(Wrap(req.error(), "remote hold: build request"));
  if (auto st = Prepare(*req, token, true); !st) return Fail(Wrap(st.error(), "remote hold: build request"));
  (void)req->header.Set("Accept", "application/json");
  auto resp = approval_http_->DoLimited(*req, kRunSmallCap);
  if (!resp) return Fail(Wrap(resp.error(), "remote hold"));
  set_status(resp->status);
  if (resp->status != 201) {
    auto d = std::make_shared<HoldRefusedError>();
    d->status = resp->status;
    d->reason = CapRefusedReason(ReadErrorBody(resp->body).error);
    return Fail(TypedError(d, fmt::format("remote hold: status {} ({})", d->status, d->reason)));
  }
  auto doc = json::Parse(resp->body);
  std::string hold_id;
  if (doc) {
    json::Fields f("holdAnswer");
    f.String("hold_id", &hold_id);
    if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "remote hold: decode"));
  } else {
    return Fail(Wrap(doc.error(), "remote hold: decode"));
  }
  if (!ValidHoldID(hold_id)) return Fail(Error("remote hold: hold_id is not a lowercase uuid"));
  return PostHoldResult{hold_id, resp->status};
}

Result<std::vector<std::string>> RunClient::PollDecisions(std::stop_token stop, std::string_view run_id,
                                                          std::string_view token, int wait_seconds) {
  if (run_id.empty()) return Fail(Error("remote decisions: no run id"));
  if (auto st = CheckRunApprovalOrigin(); !st) return Fail(st.error());
  auto req = NewRunOriginRequest(
      stop, "GET", fmt::format("{}/v1/runs/{}/decisions?wait={}", api_url_, EscapePathSegment(run_id), wait_seconds),
      std::nullopt);
  if (!req) return Fail(Wrap(req.error(), "remote decisions: build request"));
  if (auto st = Prepare(*req, token, false); !st) return Fail(Wrap(st.error(), "remote decisions: build request"));
  (void)req->header.Set("Accept", "application/json");
  auto resp = approval_http_->DoLimited(*req, kRunDecisionsCap + 1);
  if (!resp) return Fail(Wrap(resp.error(), "remote decisions"));
  if (resp->status != 200) return Fail(Errorf("remote decisions: status {}", resp->status));
  if (resp->body.size() > kRunDecisionsCap) return Fail(Errorf("remote decisions: body over {} bytes", kRunDecisionsCap));
  const Error not_doc("remote decisions: body is not the decisions document");
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(not_doc);
  const json::Value root = doc->Root();
  std::vector<std::string> out;
  if (root.IsNull()) return out;
  if (!root.IsObject()) return Fail(not_doc);
  auto list = root.FindExact("decisions");
  if (!list || list->IsNull()) return out;
  if (!list->IsArray()) return Fail(not_doc);
  for (const json::Value& v : list->Elements()) out.emplace_back(v.Raw());
  return out;
}

}  // namespace tovra::cloud
