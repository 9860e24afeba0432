#include "internal/dashboard/http_graph.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/dashboard/agent_graph.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/textutil/cut.h"

namespace tovra::dashboard {
namespace {

bool IsHTTPRow(const audit::Entry& row) { return row.tool_name && row.tool_name->compare(0, 5, "http:") == 0; }

std::int64_t ScoreOf(const audit::Entry& row) { return row.risk_score.value_or(0); }

std::string LevelOf(const audit::Entry& row) {
  return row.risk_level && !row.risk_level->empty() ? *row.risk_level : std::string("low");
}

// The URL and body preview of a row's arguments, cut to 200 bytes plus "...".
void Preview(const audit::Entry& row, std::string& url, std::string& preview) {
  if (!row.arguments_json) return;
  auto doc = json::Parse(*row.arguments_json);
  if (!doc || !doc->Root().IsObject()) return;
  if (auto u = doc->Root().FindExact("url"); u && u->IsString()) url = std::string(u->String());
  if (auto p = doc->Root().FindExact("body_preview"); p && p->IsString()) {
    const std::string_view text = p->String();
    if (static_cast<std::int64_t>(text.size()) > kBodyPreviewBytes) {
      preview = std::string(text.substr(0, textutil::CutIndex(text, kBodyPreviewBytes))) + "...";
    } else {
      preview = std::string(text);
    }
  }
}

void IntMap(json::Writer& w, std::string_view key, const std::map<std::string, std::int64_t>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) w.IntField(k, v);
  w.EndObject();
}

struct DomainData {
  std::string domain;
  std::vector<const audit::Entry*> rows;
  std::map<std::string, std::int64_t> methods;
  std::int64_t risk_sum = 0, risk_max = 0;
  std::string first_ts, last_ts;
};

}  // namespace

std::optional<HTTPStreamGraph> BuildHTTPStreamGraph(const std::vector<audit::Entry>& rows) {
  HTTPStreamGraph g;
  std::vector<DomainData> domains;
  std::unordered_map<std::string, std::size_t> index;
  bool any = false;
  for (const audit::Entry& row : rows) {
    if (!IsHTTPRow(row) || row.direction != "request") continue;
    any = true;
    auto [it, fresh] = index.try_emplace(row.server_name, domains.size());
    if (fresh) {
      domains.emplace_back();
      domains.back().domain = row.server_name;
      domains.back().first_ts = row.timestamp;
    }
    DomainData& d = domains[it->second];
    d.rows.push_back(&row);
    d.methods[row.method] += 1;
    d.last_ts = row.timestamp;
    const std::int64_t score = ScoreOf(row);
    d.risk_sum += score;
    d.risk_max = std::max(d.risk_max, score);
    if (g.StartedAt.empty() || row.timestamp < g.StartedAt) g.StartedAt = row.timestamp;
    if (row.timestamp > g.UpdatedAt) g.UpdatedAt = row.timestamp;
    const std::string level = LevelOf(row);
    g.Stats.TotalRequests += 1;
    g.Stats.MethodCounts[row.method] += 1;
    g.Stats.RiskDistribution[level] += 1;
    if (IsDenyVerdict(row.verdict)) g.Stats.Denied += 1;
    if (level == "high" || level == "critical") g.Stats.Flagged += 1;
  }
  if (!any) return std::nullopt;
  g.Stats.TotalDomains = static_cast<std::int64_t>(domains.size());
  g.Domains.reserve(domains.size());
  for (DomainData& d : domains) {
    HTTPDomainNode n;
    n.ID = StableHash("http-domain:" + d.domain);
    n.Domain = d.domain;
    n.RequestCount = static_cast<std::int64_t>(d.rows.size());
    n.LastSeen = d.last_ts;
    n.RiskMax = d.risk_max;
    n.RiskAvg = static_cast<double>(d.risk_sum) / static_cast<double>(d.rows.size());
    n.Methods = std::move(d.methods);
    const std::size_t from = d.rows.size() > kRequestsPerDomain ? d.rows.size() - kRequestsPerDomain : 0;
    n.Requests.reserve(d.rows.size() - from);
    for (std::size_t i = from; i < d.rows.size(); ++i) {
      const audit::Entry& row = *d.rows[i];
      HTTPRequestNode r;
      r.ID = fmt::format("req-{}", row.id);
      r.Action = *row.tool_name;
      r.Method = row.method;
      r.Timestamp = row.timestamp;
      r.RiskScore = ScoreOf(row);
      r.RiskLevel = LevelOf(row);
      r.Verdict = row.verdict;
      Preview(row, r.URL, r.BodyPreview);
      n.Requests.push_back(std::move(r));
    }
    g.Domains.push_back(std::move(n));
  }
  std::stable_sort(g.Domains.begin(), g.Domains.end(),
                   [](const HTTPDomainNode& a, const HTTPDomainNode& b) { return a.RequestCount > b.RequestCount; });
  return g;
}

std::optional<HTTPStreamEvent> EntryToHTTPStreamEvent(const audit::Entry& row) {
  if (!IsHTTPRow(row)) return std::nullopt;
  HTTPStreamEvent e;
  e.Type = row.direction == "response" ? "http_response" : "http_request";
  if (IsDenyVerdict(row.verdict)) e.Type = "http_denied";
  e.Timestamp = row.timestamp;
  e.Domain = row.server_name;
  e.Action = *row.tool_name;
  e.Method = row.method;
  e.RiskScore = ScoreOf(row);
  e.RiskLevel = LevelOf(row);
  e.Verdict = row.verdict;
  Preview(row, e.URL, e.BodyPreview);
  if (row.direction == "response" && row.response_json) {
    auto doc = json::Parse(*row.response_json);
    if (doc && doc->Root().IsObject()) {
      if (auto s = doc->Root().FindExact("status"); s && s->IsNumber()) {
        if (auto d = s->Double(); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
          e.StatusCode = static_cast<std::int64_t>(*d);
        }
      }
    }
  }
  return e;
}

void WriteHTTPStreamGraph(json::Writer& w, const HTTPStreamGraph& g) {
  w.BeginObject();
  w.StringField("id", g.ID);
  w.StringField("type", g.Type);
  w.StringField("status", g.Status);
  w.StringField("startedAt", g.StartedAt);
  w.StringField("updatedAt", g.UpdatedAt);
  w.Key("domains");
  w.BeginArray();
  for (const HTTPDomainNode& d : g.Domains) {
    w.BeginObject();
    w.StringField("id", d.ID);
    w.StringField("domain", d.Domain);
    w.IntField("requestCount", d.RequestCount);
    w.StringField("lastSeen", d.LastSeen);
    w.IntField("riskMax", d.RiskMax);
    w.DoubleField("riskAvg", d.RiskAvg);
    IntMap(w, "methods", d.Methods);
    w.Key("requests");
    w.BeginArray();
    for (const HTTPRequestNode& r : d.Requests) {
      w.BeginObject();
      w.StringField("id", r.ID);
      w.StringField("action", r.Action);
      w.StringField("method", r.Method);
      w.StringField("url", r.URL, json::Omit::kEmpty);
      w.StringField("timestamp", r.Timestamp);
      w.IntField("riskScore", r.RiskScore);
      w.StringField("riskLevel", r.RiskLevel);
      w.StringField("verdict", r.Verdict);
      w.IntField("statusCode", r.StatusCode, json::Omit::kEmpty);
      w.StringField("bodyPreview", r.BodyPreview, json::Omit::kEmpty);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("stats");
  w.BeginObject();
  w.IntField("totalRequests", g.Stats.TotalRequests);
  w.IntField("totalDomains", g.Stats.TotalDomains);
  w.IntField("denied", g.Stats.Denied);
  w.IntField("flagged", g.Stats.Flagged);
  IntMap(w, "methodCounts", g.Stats.MethodCounts);
  IntMap(w, "riskDistribution", g.Stats.RiskDistribution);
  w.EndObject();
  w.EndObject();
}

void WriteHTTPStreamEvent(json::Writer& w, const HTTPStreamEvent& e) {
  w.BeginObject();
  w.StringField("type", e.Type);
  w.StringField("timestamp", e.Timestamp);
  w.StringField("domain", e.Domain);
  w.StringField("action", e.Action);
  w.StringField("method", e.Method);
  w.StringField("url", e.URL, json::Omit::kEmpty);
  w.IntField("riskScore", e.RiskScore);
  w.StringField("riskLevel", e.RiskLevel);
  w.StringField("verdict", e.Verdict);
  w.IntField("statusCode", e.StatusCode, json::Omit::kEmpty);
  w.StringField("bodyPreview", e.BodyPreview, json::Omit::kEmpty);
  w.EndObject();
}

}  // namespace tovra::dashboard
