// The HTTP traffic view: the forward proxy's HTTP rows among the recent audit
// rows (tool names beginning "http:"), summarised per destination domain with
// counts, risk, methods and the latest 50 requests, plus totals; and a single
// HTTP row as a live stream event. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/entry.h"

namespace tovra::json {
class Writer;
}

namespace tovra::dashboard {

inline constexpr std::size_t kRequestsPerDomain = 50;
inline constexpr std::int64_t kBodyPreviewBytes = 200;

struct HTTPRequestNode {
  std::string ID;
  std::string Action;
  std::string Method;
  std::string URL;
  std::string Timestamp;
  std::int64_t RiskScore = 0;
  std::string RiskLevel;
  std::string Verdict;
  std::int64_t StatusCode = 0;
  std::string BodyPreview;
};

struct HTTPDomainNode {
  std::string ID;
  std::string Domain;
  std::int64_t RequestCount = 0;
  std::string LastSeen;
  std::int64_t RiskMax = 0;
  double RiskAvg = 0;
  std::map<std::string, std::int64_t> Methods;
  std::vector<HTTPRequestNode> Requests;
};

struct HTTPStreamStats {
  std::int64_t TotalRequests = 0;
  std::int64_t TotalDomains = 0;
  std::int64_t Denied = 0;
  std::int64_t Flagged = 0;
  std::map<std::string, std::int64_t> MethodCounts;
  std::map<std::string, std::int64_t> RiskDistribution;
};

struct HTTPStreamGraph {
  std::string ID = "http-stream";
  std::string Type = "http_stream";
  std::string Status = "active";
  std::string StartedAt;
  std::string UpdatedAt;
  std::vector<HTTPDomainNode> Domains;
  HTTPStreamStats Stats;
};

struct HTTPStreamEvent {
  std::string Type;  // "http_request", "http_response" or "http_denied"
  std::string Timestamp;
  std::string Domain;
  std::string Action;
  std::string Method;
  std::string URL;
  std::int64_t RiskScore = 0;
  std::string RiskLevel;
  std::string Verdict;
  std::int64_t StatusCode = 0;
  std::string BodyPreview;
};

// rows in chronological order; none when they hold no HTTP request row.
std::optional<HTTPStreamGraph> BuildHTTPStreamGraph(const std::vector<audit::Entry>& rows);
// None for a row that is not an HTTP row.
std::optional<HTTPStreamEvent> EntryToHTTPStreamEvent(const audit::Entry& row);

void WriteHTTPStreamGraph(json::Writer& w, const HTTPStreamGraph& g);
void WriteHTTPStreamEvent(json::Writer& w, const HTTPStreamEvent& e);

}  // namespace tovra::dashboard
