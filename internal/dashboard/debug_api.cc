// The debug views of the local API: the newest lines of the log ring
// (/debug/logs) and the forward proxy's flow budget (/debug/flows).
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/flowbudget/flowbudget.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {
namespace {

constexpr int kDefaultLogLines = 200;
constexpr int kMaxLogLines = 1000;

std::string FirstParam(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.QueryParams()) {
    if (k == name) return v;
  }
  return "";
}

// "n": a positive count, at most kMaxLogLines; anything else the default.
int LogLineCount(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) return kDefaultLogLines;
  return static_cast<int>(std::min<long long>(n, kMaxLogLines));
}

void WriteFlow(json::Writer& w, const flowbudget::FlowInfo& f) {
  w.BeginObject();
  w.StringField("id", f.id);
  w.StringField("host", f.host);
  w.IntField("pid", f.pid);
  w.StringField("state", f.state);
  w.StringField("started_at", textfmt::FormatRFC3339Nano(f.started_at));
  w.DoubleField("age_sec", f.age_sec);
  w.BoolField("stuck", f.stuck);
  w.EndObject();
}

}  // namespace

void Server::HandleDebugLogs(Request& req, ResponseWriter& w) {
  const int n = LogLineCount(FirstParam(req, "n"));
  std::vector<std::string> lines = opts_.log_ring ? opts_.log_ring(n) : log::RecentLines(n);
  if (const std::string grep = FirstParam(req, "grep"); !grep.empty()) {
    std::erase_if(lines, [&grep](const std::string& l) { return l.find(grep) == std::string::npos; });
  }
  if (FirstParam(req, "format") == "json") {
    json::Writer jw;
    jw.BeginObject();
    jw.IntField("count", static_cast<std::int64_t>(lines.size()));
    jw.Key("lines");
    jw.BeginArray();
    for (const std::string& l : lines) jw.String(l);
    jw.EndArray();
    jw.EndObject();
    auto text = jw.Finish();
    return WriteJSON(w, 200, text ? *text : ErrorObject("internal error"));
  }
  w.SetHeader("Content-Type", kPlainContentType);
  w.WriteHeader(200);
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  w.Write(out);
}

void Server::HandleDebugFlows(Request&, ResponseWriter& w) {
  const std::shared_ptr<flowbudget::Budget>& budget = opts_.flow_budget;
  if (!budget) return WriteJSONError(w, 200, "flow budget not wired (proxy may not be running)");
  const flowbudget::Snapshot s = budget->GetSnapshot();
  std::vector<flowbudget::FlowInfo> active = budget->ActiveFlows();
  std::stable_sort(active.begin(), active.end(),
                   [](const flowbudget::FlowInfo& a, const flowbudget::FlowInfo& b) { return a.started_at > b.started_at; });
  json::Writer jw;
  jw.BeginObject();
  jw.Key("snapshot");
  jw.BeginObject();
  jw.IntField("ActiveFlows", s.active_flows);
  jw.IntField("RejectedOverload", s.rejected_overload);
  jw.IntField("CompletedSuccess", s.completed_success);
  jw.IntField("CompletedError", s.completed_error);
  jw.IntField("ReapIdleAlive", s.reap_idle_alive);
  jw.IntField("ReapPidDead", s.reap_pid_dead);
  jw.IntField("ReapHygieneCap", s.reap_hygiene_cap);
  jw.IntField("ReapMidRequest", s.reap_mid_request);
  jw.IntField("ClientClosed", s.client_closed);
  jw.EndObject();
  jw.Key("active");
  jw.BeginArray();
  for (const auto& f : active) WriteFlow(jw, f);
  jw.EndArray();
  jw.Key("stuck");
  jw.BeginArray();
  for (const auto& f : active) {
    if (f.stuck) WriteFlow(jw, f);
  }
  jw.EndArray();
  jw.EndObject();
  auto text = jw.Finish();
  WriteJSON(w, 200, text ? *text : ErrorObject("internal error"));
}

}  // namespace tovra::dashboard
