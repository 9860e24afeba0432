#include "internal/dashboard/cloud_scoring.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/cloud/resolver.h"
#include "internal/dashboard/json_answer.h"
#include "internal/httpclient/client.h"
#include "internal/outbound/request.h"
#include "internal/outbound/rules.h"

namespace tovra::dashboard {
namespace {

constexpr std::string_view kEventPrefix = "/api/cloud/event/";
constexpr std::chrono::seconds kUpstreamTimeout{10};
constexpr std::chrono::milliseconds kLookupTimeout{3000};

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, std::string_view also_kept, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || also_kept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One path segment: "/" and "?" escaped, the sub-delimiters that a segment
// may hold kept.
std::string PathEscape(std::string_view s) { return Escape(s, "$&+,:;=@", false); }
std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

// Percent-decoding of a request path; a malformed escape stays as written.
std::string PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The routes are configured only by an enabled risk_api record with a URL,
// a key and a customer id.
const intercept::RemoteAPIConfig* Configured(const intercept::PolicyConfig& policy) {
  if (!policy.risk || !policy.risk->remote_api) return nullptr;
  const intercept::RemoteAPIConfig& c = *policy.risk->remote_api;
  if (!c.enabled || c.url.empty() || c.api_key.empty() || c.customer_id.empty()) return nullptr;
  return &c;
}

std::string FirstParam(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.QueryParams()) {
    if (k == name) return v;
  }
  return "";
}

// The caller's query with customer_id replaced, keys in sorted order, each
// key's values in the order sent.
std::string ScoresQuery(const Request& req, const std::string& customer_id) {
  std::map<std::string, std::vector<std::string>> params;
  for (auto& [k, v] : req.QueryParams()) params[k].push_back(v);
  params["customer_id"] = {customer_id};
  std::string out;
  for (const auto& [k, values] : params) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<httpclient::Resolved> SystemResolve(std::string_view host, std::stop_token stop) {
  auto addrs = cloud::SystemResolverLookup(host, kLookupTimeout, std::move(stop));
  if (!addrs) return Fail(addrs.error());
  return httpclient::Resolved{std::move(*addrs), "system"};
}

void ProxyCloudRequest(const std::string& configured_url, const std::string& upstream_url,
                       const std::string& api_key, ResponseWriter& w) {
  const outbound::Rules rules{outbound::SameOrigin(configured_url)};
  httpclient::Options o;
  o.exchange_timeout = kUpstreamTimeout;
  o.resolve = SystemResolve;
  o.redirect = [policy = outbound::CheckRedirect(rules)](const outbound::Request& next,
                                                         const std::vector<outbound::Request>& via) {
    return policy(next, via.size());
  };
  httpclient::Client client(std::move(o));
  auto req = outbound::NewRequest({}, "GET", upstream_url, std::nullopt, rules);
  if (!req) return WriteJSONError(w, 500, "failed to build request: " + req.error().Text());
  (void)req->header.Set("X-API-Key", api_key);
  (void)req->header.Set("Accept", "application/json");
  auto resp = client.DoLimited(*req, kCloudBodyLimit + 1);
  if (!resp) return WriteJSONError(w, 502, "cloud API unreachable: " + resp.error().Text());
  if (resp->body.size() > kCloudBodyLimit) {
    return WriteJSONError(w, 502, "cloud API unreachable: response over 16 MiB");
  }
  w.SetHeader("Content-Type", kJSONContentType);
  w.WriteHeader(resp->status);
  w.Write(resp->body);
}

}  // namespace

void HandleCloudRoute(CloudRoute route, const intercept::PolicyConfig& policy, const Request& req,
                      ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  const intercept::RemoteAPIConfig* cfg = Configured(policy);
  if (cfg == nullptr) return WriteJSONError(w, 503, "cloud API not configured");
  std::string base = cfg->url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string upstream;
  switch (route) {
    case CloudRoute::kScores:
      upstream = base + "/scores/" + cfg->customer_id + "?" + ScoresQuery(req, cfg->customer_id);
      break;
    case CloudRoute::kSummary:
      upstream = base + "/scores/" + cfg->customer_id + "/summary";
      break;
    case CloudRoute::kEventScore: {
      const std::string_view path = req.path;
      const std::string id = path.size() > kEventPrefix.size() ? PathUnescape(path.substr(kEventPrefix.size())) : "";
      if (id.empty()) return WriteJSONError(w, 400, "event_id is required");
      upstream = base + "/scores/event/" + PathEscape(id);
      break;
    }
    case CloudRoute::kJustification: {
      const std::string id = FirstParam(req, "event_id");
      if (id.empty()) return WriteJSONError(w, 400, "event_id query parameter is required");
      upstream = base + "/justification?event_id=" + QueryEscape(id);
      break;
    }
    case CloudRoute::kHealth:
      upstream = base + "/health/detailed";
      break;
  }
  ProxyCloudRequest(cfg->url, upstream, cfg->api_key, w);
}

}  // namespace tovra::dashboard
