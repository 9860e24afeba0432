// The viewer page's browser test server: a dashboard::Server over a fresh
// temporary data folder (its name holds '"' and '\'), on 127.0.0.1 at a free
// port, with fixture data: live agent sessions, an ended audit session,
// recent events, audit rows and a session timeline.
//
// Prints one JSON line {"url","token","data_dir"} on standard output, then
// reads commands from standard input, one per line: "empty" serves no
// sessions, "full" the fixture sessions again. Ends, removing its folder,
// when standard input closes.
//
// The routes the page reads for sessions, events, audit rows and the
// timeline are answered here from the fixture data, behind the same bearer
// token, ahead of the server (a test-only hook): they are not served by the
// server of this build.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "internal/dashboard/http_server.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {
namespace {

std::atomic<bool> g_empty{false};

std::string Ago(int seconds) {
  return textfmt::FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

struct FixtureSession {
  std::string id;
  int root_pid;
  std::string platform, state, working_dir, kind, agent_session_id;
  int started_ago, last_ago, actions, children;
};

const FixtureSession kSessions[] = {
    {"sess-B", 4202, "cursor", "active", "/home/dev/<img src=x onerror=window.__x=1>", "", "", 900, 120, 0, 0},
    {"hist-C", 4303, "(ended)", "ended", "", "", "", 7200, 3600, 5, 0},
    {"sess-A", 4101, "claude-code", "active", "/Users/dev/Workspace/proj\u202E\u200Bx\ty", "interactive",
     "0123456789abcdef", 600, 1, 12, 3},
};

std::string SessionsJSON() {
  json::Writer w;
  w.BeginObject();
  w.Key("counts");
  w.BeginObject();
  if (!g_empty) {
    w.IntField("claude-code", 1);
    w.IntField("cursor", 1);
  }
  w.EndObject();
  w.Key("sessions");
  w.BeginArray();
  if (!g_empty) {
    for (const FixtureSession& s : kSessions) {
      w.BeginObject();
      w.StringField("id", s.id);
      w.StringField("cloud_id", s.state == "ended" ? "" : "cloud-" + s.id);
      w.IntField("root_pid", s.root_pid);
      w.StringField("platform", s.platform);
      w.StringField("category", s.state == "ended" ? "" : "agent");
      w.StringField("state", s.state);
      w.StringField("started_at", Ago(s.started_ago));
      w.StringField("last_event", Ago(s.last_ago));
      w.IntField("child_count", s.children);
      w.StringField("session_kind", s.kind, json::Omit::kEmpty);
      w.StringField("agent_session_id", s.agent_session_id, json::Omit::kEmpty);
      w.StringField("working_dir", s.working_dir, json::Omit::kEmpty);
      w.IntField("action_count", s.actions);
      w.IntField("tool_calls", 0);
      w.IntField("message_count", 0);
      w.DoubleField("avg_risk", 0);
      w.DoubleField("max_risk", 0);
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

std::string EventsJSON() {
  struct Ev {
    std::string source, action, tool, decision, session;
    int ago;
  };
  const Ev events[] = {
      {"es", "EXEC", "", "ALLOW", "0a1b2c3d4e5f", 30},
      {"proxy", "MCP_TOOL_CALL", "<img src=x onerror=window.__x=1>", "ALLOW", "9f8e7d6c5b4a", 20},
      {"ne", "LLM_CONNECTION", "", "LOG_ONLY", "", 10},
  };
  json::Writer w;
  w.BeginObject();
  w.IntField("count", 3);
  w.Key("events");
  w.BeginArray();
  int n = 0;
  for (const Ev& e : events) {
    w.BeginObject();
    w.StringField("action_type", e.action);
    w.StringField("decision", e.decision);
    w.StringField("event_id", fmt::format("evt-{}", ++n));
    w.Key("labels");
    w.BeginObject();
    w.StringField("path", fmt::format("/tmp/file{}", n));
    w.EndObject();
    w.StringField("platform", "claude-code");
    w.StringField("session_id", e.session);
    w.StringField("signing_id", "");
    w.StringField("source", e.source);
    w.StringField("timestamp", Ago(e.ago));
    w.StringField("tool_name", e.tool);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

void AuditEntry(json::Writer& w, int id, std::string_view method, std::string_view dir, std::string_view tool,
                std::string_view args, std::string_view resp, std::string_view verdict) {
  w.BeginObject();
  w.IntField("ID", id);
  w.StringField("Timestamp", Ago(100 - id));
  w.StringField("ServerName", "api.anthropic.com");
  w.StringField("Direction", dir);
  w.StringField("Method", method);
  w.Key("MessageID");
  w.Null();
  w.StringField("ToolName", tool);
  w.StringField("ArgumentsJSON", args);
  w.StringField("ResponseJSON", resp);
  w.StringField("Verdict", verdict);
  w.IntField("RiskScore", 10);
  w.StringField("RiskLevel", "low");
  w.StringField("PolicyHash", "");
  w.StringField("PrevHash", "");
  w.StringField("Nonce", "");
  w.StringField("Signature", "");
  w.StringField("PublicKey", "");
  w.StringField("AgentName", "claude-code");
  w.StringField("SessionID", "sess-A-0123456789");
  w.IntField("ProcessPID", 4101);
  w.EndObject();
}

std::string AuditJSON() {
  json::Writer w;
  w.BeginObject();
  w.Key("entries");
  w.BeginArray();
  AuditEntry(w, 3, "tools/call", "request", "Bash", "{\"command\":\"" + std::string(300, 'a') + "\"}",
             "{\"out\":\"" + std::string(150, 'b') + "\"}", "deny");
  AuditEntry(w, 2, "", "response", "<img src=x onerror=window.__x=1>", "{}", "{}", "allow");
  AuditEntry(w, 1, "tools/call", "request", "Read", "{\"file_path\":\"/etc/hosts\"}", "", "allow");
  w.EndArray();
  w.IntField("limit", 0);
  w.IntField("offset", 0);
  w.IntField("total", 3);
  w.EndObject();
  return *w.Finish();
}

std::string TimelineJSON(const Request& req) {
  std::string session_id;
  for (const auto& [k, v] : req.QueryParams()) {
    if (k == "session_id") session_id = v;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  if (session_id == "sess-A") {
    auto ev = [&](int id, std::string_view kind, std::string_view sid, auto fill) {
      w.BeginObject();
      w.IntField("id", id);
      w.StringField("timestamp", Ago(60 - id));
      w.StringField("kind", kind);
      w.StringField("host", "api.anthropic.com");
      fill();
      w.StringField("session_id", sid);
      w.EndObject();
    };
    ev(1, "request", "sess-A", [&] {
      w.StringField("method", "POST");
      w.StringField("path", "https://api.anthropic.com/v1/messages");
    });
    ev(2, "assistant_text", "sess-A", [&] { w.StringField("text", "Reading the hosts file."); });
    ev(3, "tool_call", "sess-A:sub:1", [&] {
      w.StringField("tool_name", "Read");
      w.StringField("tool_input", "{\"file_path\":\"/etc/hosts\"}");
      w.StringField("tool_result", "127.0.0.1 localhost");
      w.IntField("risk_score", 70);
      w.StringField("risk_level", "high");
    });
    ev(4, "tool_call", "sess-A:sub:1:sub:2", [&] {
      w.StringField("tool_name", "Bash");
      w.StringField("tool_input", "{\"command\":\"ls\"}");
    });
  }
  w.EndArray();
  w.IntField("count", session_id == "sess-A" ? 4 : 0);
  w.IntField("pid", 0);
  w.StringField("session_id", session_id);
  w.EndObject();
  return *w.Finish();
}

int Run() {
  testutil::TempEnv env;
  const std::string data_dir = env.Path("da\"ta\\dir").string();
  std::ostringstream token_msg;
  auto made = Server::NewWithOpts({.data_dir = data_dir, .version = "fixture", .err = &token_msg});
  if (!made) {
    std::cerr << "viewer fixture: " << made.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<Server> srv = *made;
  const std::string bearer = "Bearer " + srv->DashboardToken();
  HTTPServer http([&](Request& req, ResponseWriter& w) {
    std::string canned;
    const bool hooked = req.path == "/api/es/sessions" || req.path == "/api/es/events" || req.path == "/api/audit" ||
                        req.path == "/api/sessions/timeline";
    if (!hooked) return srv->Handle(req, w);
    if (req.Header("Authorization") != bearer) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(401);
      w.Write("{\"error\":\"unauthorized\"}\n");
      return;
    }
    if (req.path == "/api/es/sessions") canned = SessionsJSON();
    if (req.path == "/api/es/events") canned = EventsJSON();
    if (req.path == "/api/audit") canned = AuditJSON();
    if (req.path == "/api/sessions/timeline") canned = TimelineJSON(req);
    w.SetHeader("Content-Type", "application/json");
    w.Write(canned + "\n");
  });
  if (auto st = http.Listen("127.0.0.1", 0); !st) {
    std::cerr << "viewer fixture: " << st.error().Text() << "\n";
    return 1;
  }
  srv->SetHostPort(http.Port());
  http.Serve();
  json::Writer line;
  line.BeginObject();
  line.StringField("url", fmt::format("http://127.0.0.1:{}", http.Port()));
  line.StringField("token", srv->DashboardToken());
  line.StringField("data_dir", data_dir);
  line.EndObject();
  std::cout << *line.Finish() << std::endl;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "empty") g_empty = true;
    if (cmd == "full") g_empty = false;
    std::cout << "ok " << cmd << std::endl;
  }
  (void)http.Shutdown(std::chrono::seconds(2));
  srv->Close();
  return 0;
}

}  // namespace
}  // namespace tovra::dashboard

int main() { return tovra::dashboard::Run(); }
