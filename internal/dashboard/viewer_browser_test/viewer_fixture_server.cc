// The viewer page's browser test server: a dashboard::Server over a fresh
// temporary data folder (its name holds '"' and '\'), on 127.0.0.1 at a free
// port, with real fixture providers behind it:
//   - a session tracker holding two live agent sessions, built the way the
//     daemon builds them (Bootstrap over a table of fake processes, a Claude
//     Code session file under a temporary homes folder, descendants and proxy
//     enrichment), on a clock set into the recent past;
//   - an audit log in the data folder seeded with rows: one of an ended
//     nested subagent session, and a request, a recorded streaming answer and
//     a refused tool call of the live Claude Code session;
//   - the cloud forwarder's newest events.
// Every request, the page's API calls included, goes through the server's
// own access chain and handlers.
//
// Prints one JSON line {"url","token","data_dir"} on standard output, then
// reads commands from standard input, one per line: "empty" serves from a
// second server over the same data folder (so the same token file) with an
// empty tracker and an empty audit log, "full" from the fixture server again.
// Ends, removing its folder, when standard input closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/audit/db.h"
#include "internal/audit/entry.h"
#include "internal/clock/clock.h"
#include "internal/crypto/hex.h"
#include "internal/dashboard/http_server.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/unisession/process_queries.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/tracker.h"

namespace tovra::dashboard {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// The tracker's view of the fixture's processes: every pid of the table is a
// live process of root, started when the table says, in the folder it says.
class FixtureInspector final : public unisession::Inspector {
 public:
  struct Proc {
    std::int64_t ppid = 1;
    std::int64_t start_us = 0;
    std::string working_dir;
  };
  explicit FixtureInspector(std::map<std::int64_t, Proc> procs) : procs_(std::move(procs)) {}

  bool Alive(std::int64_t pid) override { return procs_.contains(pid); }
  std::optional<unisession::CommandLine> ReadCommandLine(std::int64_t) override { return std::nullopt; }
  std::optional<std::uint64_t> Identity(std::int64_t pid) override {
    if (!procs_.contains(pid)) return std::nullopt;
    return static_cast<std::uint64_t>(pid) * 7919;
  }
  std::int64_t ParentPID(std::int64_t pid) override {
    auto it = procs_.find(pid);
    return it == procs_.end() ? 0 : it->second.ppid;
  }
  std::optional<std::int64_t> StartUnixMicro(std::int64_t pid) override {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.start_us;
  }
  std::optional<std::uint32_t> UID(std::int64_t pid) override {
    if (!procs_.contains(pid)) return std::nullopt;
    return 0;
  }
  std::string WorkingDir(std::int64_t pid, std::chrono::nanoseconds) override {
    auto it = procs_.find(pid);
    return it == procs_.end() ? "" : it->second.working_dir;
  }
  std::optional<std::uint32_t> FileOwner(int) override { return 0; }
  std::optional<std::uint32_t> PathOwner(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> Creator(std::int64_t pid) override {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.ppid;
  }

 private:
  const std::map<std::int64_t, Proc> procs_;
};

std::int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string At(Clock::time_point t) { return textfmt::FormatRFC3339(t); }

constexpr std::int64_t kClaudePID = 4101;
constexpr std::int64_t kCursorPID = 4202;
constexpr std::int64_t kEndedPID = 4303;
constexpr std::string_view kMarkup = "<img src=x onerror=window.__x=1>";

unisession::AgentInfo Agent(std::int64_t pid, std::string platform, Clock::time_point started) {
  unisession::AgentInfo a;
  a.pid = pid;
  a.ppid = 1;
  a.platform = std::move(platform);
  a.started_at = started;
  a.start_time_us = Micros(started);
  return a;
}

// The live sessions: Claude Code in a folder whose name holds a
// right-to-left override, a zero-width space and a tab, last active a second
// ago with 12 actions and 3 child processes; Cursor in a folder whose name is
// markup, idle for two minutes with no actions.
std::shared_ptr<unisession::Tracker> LiveTracker(const testutil::TempEnv& env, clock::Fake& clk,
                                                 Clock::time_point now, std::string& claude_id) {
  const Clock::time_point claude_start = now - seconds(600);
  const Clock::time_point cursor_start = now - seconds(900);
  std::map<std::int64_t, FixtureInspector::Proc> procs = {
      {kClaudePID, {1, Micros(claude_start), "/Users/dev/Workspace/proj"}},
      {kCursorPID, {1, Micros(cursor_start), "/home/dev/" + std::string(kMarkup)}},
  };
  for (std::int64_t child : {4102, 4103, 4104}) procs[child] = {kClaudePID, Micros(claude_start) + child, ""};
  const std::string homes = env.Path("homes").string();
  json::Writer file;
  file.BeginObject();
  file.IntField("pid", kClaudePID);
  file.StringField("sessionId", "0123456789abcdef");
  file.StringField("kind", "interactive");
  file.StringField("cwd", "/Users/dev/Workspace/proj\u202E\u200Bx\ty");
  file.EndObject();
  testutil::WriteFile(env.Path("homes/dev/.claude/sessions/" + std::to_string(kClaudePID) + ".json"),
                      *file.Finish());

  auto tracker = std::make_shared<unisession::Tracker>(std::vector<unisession::Option>{
      unisession::WithClock(clk), unisession::WithInspector(std::make_shared<FixtureInspector>(procs)),
      unisession::WithoutReaper(), unisession::WithSelfPID(3'999'999), unisession::WithHomesRoot(homes),
      unisession::WithLifecycleCallback([](const unisession::Session&, std::string_view) {})});
  clk.SetWall(now - seconds(120));
  tracker->Bootstrap({Agent(kCursorPID, "cursor", cursor_start)});
  clk.SetWall(now - seconds(1));
  tracker->Bootstrap({Agent(kClaudePID, "claude-code", claude_start)});
  tracker->EnrollDescendants({{kClaudePID, 1}, {kCursorPID, 1}, {4102, kClaudePID}, {4103, kClaudePID},
                              {4104, kClaudePID}});
  tracker->EnrichFromProxy(kClaudePID, unisession::ProxyEnrichment{.new_actions = 12});
  claude_id = unisession::LocalSessionID(kClaudePID, Micros(claude_start));
  return tracker;
}

// One recorded streaming answer: each event of the messages format as a
// base64 "bytes" chunk.
std::string StreamedAnswer() {
  const std::vector<std::string> events = {
      R"({"type":"message_start","message":{"model":"claude-sonnet-4"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading the hosts file."}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Read"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"/etc/hosts\"}"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"message_stop"})",
  };
  json::Writer w;
  w.BeginObject();
  w.Key("chunks");
  w.BeginArray();
  for (const std::string& e : events) {
    w.BeginObject();
    w.StringField("bytes", crypto::Base64Encode(e));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

audit::Entry Row(Clock::time_point ts, std::string session_id, std::int64_t pid) {
  audit::Entry e;
  e.timestamp = At(ts);
  e.server_name = "api.anthropic.com";
  e.verdict = "allow";
  e.agent_name = "claude-code";
  e.session_id = std::move(session_id);
  e.process_pid = pid;
  return e;
}

// The audit rows, oldest first: the ended nested subagent session (a pid no
// live session holds), then the live Claude Code session's request, its
// streamed answer and a refused tool call.
std::vector<audit::Entry> AuditRows(Clock::time_point now, const std::string& claude_id) {
  std::vector<audit::Entry> rows;
  audit::Entry ended = Row(now - seconds(3600), "7d3f9c2e-51aa-4e0b-9b8d-2a6c0e4f1b37:sub:1:sub:2", kEndedPID);
  ended.direction = "request";
  ended.method = "tools/call";
  ended.tool_name = "Grep";
  ended.arguments_json = R"({"pattern":"TODO"})";
  ended.response_json = "src/main.cc:12: TODO";
  ended.risk_score = 10;
  ended.risk_level = "low";
  rows.push_back(ended);

  audit::Entry request = Row(now - seconds(40), claude_id, kClaudePID);
  request.direction = "request";
  request.method = "POST";
  request.arguments_json = R"({"url":"https://api.anthropic.com/v1/messages"})";
  rows.push_back(request);

  audit::Entry answer = Row(now - seconds(39), claude_id, kClaudePID);
  answer.direction = "response";
  answer.tool_name = std::string(kMarkup);
  answer.arguments_json = "{}";
  answer.response_json = StreamedAnswer();
  answer.risk_score = 70;
  answer.risk_level = "high";
  rows.push_back(answer);

  audit::Entry refused = Row(now - seconds(38), claude_id, kClaudePID);
  refused.direction = "request";
  refused.method = "tools/call";
  refused.tool_name = "Bash";
  refused.arguments_json = "{\"command\":\"" + std::string(300, 'a') + "\"}";
  refused.response_json = "{\"out\":\"" + std::string(150, 'b') + "\"}";
  refused.verdict = "deny";
  refused.risk_score = 10;
  refused.risk_level = "low";
  rows.push_back(refused);
  return rows;
}

bool Seed(audit::DB& db, const std::vector<audit::Entry>& rows) {
  for (const audit::Entry& row : rows) {
    auto id = db.InsertAtomicSync([row](std::string_view) -> Result<audit::Entry> { return row; });
    if (!id) {
      std::cerr << "viewer fixture: seed audit row: " << id.error().Text() << "\n";
      return false;
    }
  }
  return true;
}

// The cloud forwarder's newest events, oldest first, each one encoded
// object as the daemon's provider hands them over.
std::vector<std::string> RecentEvents(Clock::time_point now) {
  struct Ev {
    std::string source, action, tool, decision, session;
    int ago;
  };
  const Ev events[] = {
      {"es", "EXEC", "", "ALLOW", "0a1b2c3d4e5f", 30},
      {"proxy", "MCP_TOOL_CALL", std::string(kMarkup), "ALLOW", "9f8e7d6c5b4a", 20},
      {"ne", "LLM_CONNECTION", "", "LOG_ONLY", "", 10},
  };
  std::vector<std::string> out;
  int n = 0;
  for (const Ev& e : events) {
    json::Writer w;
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
    w.StringField("timestamp", At(now - seconds(e.ago)));
    w.StringField("tool_name", e.tool);
    w.EndObject();
    out.push_back(*w.Finish());
  }
  return out;
}

int Run() {
  testutil::TempEnv env;
  const std::string data_dir = env.Path("da\"ta\\dir").string();
  const Clock::time_point now = Clock::now();
  clock::Fake clk(now);
  std::string claude_id;
  std::shared_ptr<unisession::Tracker> tracker = LiveTracker(env, clk, now, claude_id);
  const std::vector<std::string> events = RecentEvents(now);

  std::ostringstream token_msg;
  auto made = Server::NewWithOpts({.data_dir = data_dir,
                                   .version = "fixture",
                                   .err = &token_msg,
                                   .session_tracker = tracker,
                                   .recent_events = [events](int n) {
                                     const std::size_t from =
                                         events.size() > static_cast<std::size_t>(n) ? events.size() - n : 0;
                                     return std::vector<std::string>(events.begin() + from, events.end());
                                   }});
  if (!made) {
    std::cerr << "viewer fixture: " << made.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<Server> full = *made;
  if (!Seed(*full->AuditDB(), AuditRows(now, claude_id))) return 1;

  // The empty state: the same data folder and token, nothing tracked and
  // nothing audited.
  auto empty_db = audit::OpenDB(env.Path("empty").string());
  if (!empty_db) {
    std::cerr << "viewer fixture: " << empty_db.error().Text() << "\n";
    return 1;
  }
  auto empty_tracker = std::make_shared<unisession::Tracker>(std::vector<unisession::Option>{
      unisession::WithClock(clk), unisession::WithInspector(std::make_shared<FixtureInspector>(
                                      std::map<std::int64_t, FixtureInspector::Proc>{})),
      unisession::WithoutReaper(), unisession::WithSelfPID(3'999'999),
      unisession::WithHomesRoot(env.Path("homes").string())});
  auto made_empty = Server::NewWithOpts({.data_dir = data_dir,
                                         .version = "fixture",
                                         .audit_db = *empty_db,
                                         .auth_db = full->AuthDB(),
                                         .approval_db = full->ApprovalDB(),
                                         .err = &token_msg,
                                         .session_tracker = empty_tracker});
  if (!made_empty) {
    std::cerr << "viewer fixture: " << made_empty.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<Server> empty = *made_empty;
  if (empty->DashboardToken() != full->DashboardToken()) {
    std::cerr << "viewer fixture: the two servers hold different tokens\n";
    return 1;
  }

  std::atomic<bool> serve_empty{false};
  HTTPServer http([&](Request& req, ResponseWriter& w) { (serve_empty ? empty : full)->Handle(req, w); });
  if (auto st = http.Listen("127.0.0.1", 0); !st) {
    std::cerr << "viewer fixture: " << st.error().Text() << "\n";
    return 1;
  }
  full->SetHostPort(http.Port());
  empty->SetHostPort(http.Port());
  http.Serve();
  json::Writer line;
  line.BeginObject();
  line.StringField("url", fmt::format("http://127.0.0.1:{}", http.Port()));
  line.StringField("token", full->DashboardToken());
  line.StringField("data_dir", data_dir);
  line.EndObject();
  std::cout << *line.Finish() << std::endl;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "empty") serve_empty = true;
    if (cmd == "full") serve_empty = false;
    std::cout << "ok " << cmd << std::endl;
  }
  (void)http.Shutdown(std::chrono::seconds(2));
  empty->Close();
  full->Close();
  (void)(*empty_db)->Close();
  empty_tracker->Stop();
  tracker->Stop();
  return 0;
}

}  // namespace
}  // namespace tovra::dashboard

int main() { return tovra::dashboard::Run(); }
