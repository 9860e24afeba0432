// End to end: the built daemon's OTLP receiver. In local mode, on free
// TOVRA_OTEL_*_ADDR ports, it logs both listening lines and curl meets the
// fixed refusals and, for a well-formed export from a process that is no
// agent, 401; with TOVRA_OTEL=false nothing listens. Against the fake
// cloud, with a fake agent (a link to node named claude) as the sender: a
// secret in a record reaches tovra.db unmasked and the cloud masked, two
// identical hook_execution_start records give one "baseline" row and a
// fold, and the capture-health probe shows the hook frame and the delivery.
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/unisession/session_ids.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Posts a JSON body: argv is the URL and the body. Prints the status.
constexpr std::string_view kPosterJS = R"JS('use strict';
const http = require('http');
const [, , url, body] = process.argv;
const r = http.request(url, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
  let got = '';
  res.on('data', (d) => { got += d; });
  res.on('end', () => { console.log('STATUS ' + res.statusCode + ' ' + got); });
});
r.on('error', (e) => { console.log('FAILED ' + e); process.exit(1); });
r.end(body);
)JS";

// A fake Gemini API: argv is the port. The routing model gets its choice,
// every other call the text "Done." (as server-sent events when asked).
constexpr std::string_view kFakeGeminiJS = R"JS('use strict';
const http = require('http');
http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const text = req.url.includes('flash-lite') ? '{"reasoning":"simple","model_choice":"flash"}' : 'Done.';
    const resp = { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP', index: 0 }],
                   usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 2, totalTokenCount: 7 } };
    if (req.url.includes('alt=sse')) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end('data: ' + JSON.stringify(resp) + '\r\n\r\n');
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(resp));
    }
  });
}).listen(+process.argv[2], '127.0.0.1', () => console.log('LISTENING'));
)JS";

std::string Secret() { return std::string("sk-ant-") + "api03-" + std::string(93, 'Q') + "AA"; }

std::string LogsBody(const std::vector<std::string>& records) {
  std::string recs;
  for (const auto& r : records) recs += (recs.empty() ? "" : ",") + r;
  return R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}]},)"
         R"("scopeLogs":[{"logRecords":[)" +
         recs + "]}]}]}";
}

std::string Record(std::initializer_list<std::pair<std::string, std::string>> attrs) {
  std::string a;
  for (const auto& [k, v] : attrs) {
    a += (a.empty() ? "" : ",") + fmt::format(R"({{"key":"{}","value":{{"stringValue":"{}"}}}})", k, v);
  }
  return R"({"attributes":[)" + a + "]}";
}

class DaemonOTelE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    paths::ResetCacheForTest();
    grpc_port_ = testutil::FreeLoopbackPort();
    http_port_ = testutil::FreeLoopbackPort();
    api_port_ = testutil::FreeLoopbackPort();
    env_.SetEnv("TOVRA_OTEL_GRPC_ADDR", fmt::format("127.0.0.1:{}", grpc_port_));
    env_.SetEnv("TOVRA_OTEL_HTTP_ADDR", fmt::format("127.0.0.1:{}", http_port_));
    env_.UnsetEnv("TOVRA_OTEL");
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }
  std::vector<std::string> Args(const std::string& config_text = "log_level: debug\n") {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, config_text);
    return {"daemon", "--config", cfg.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
            "--api-port", std::to_string(api_port_)};
  }
  // curl's status code, with the answer's headers in headers.
  int Curl(std::vector<std::string> args, std::string* headers = nullptr) {
    const auto out = env_.Path("curl.out"), err = env_.Path("curl.err"), hdr = env_.Path("curl.hdr");
    std::vector<std::string> argv = {"-s", "-o", "/dev/null", "-D", hdr.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testutil::SpawnWithOutput("/usr/bin/curl", argv, out, err);
    if (testutil::WaitExit(pid, 20s) != 0) return -1;
    if (headers != nullptr) *headers = testutil::ReadFile(hdr);
    return std::stoi(testutil::ReadFile(out));
  }
  // Posts body as a fake agent: node under the name claude.
  std::string PostAsAgent(const std::string& body) {
    const auto link = env_.Path("agent/claude");
    if (!std::filesystem::exists(std::filesystem::symlink_status(link))) {
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink("/usr/bin/node", link);
      testutil::WriteFile(env_.Path("agent/post.js"), std::string(kPosterJS));
    }
    const auto out = env_.Path("agent.out"), err = env_.Path("agent.err");
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/logs", http_port_);
    const pid_t pid =
        testutil::SpawnWithOutput(link.string(), {env_.Path("agent/post.js").string(), url, body}, out, err);
    EXPECT_EQ(testutil::WaitExit(pid, 30s), 0) << testutil::ReadFile(err);
    return testutil::ReadFile(out);
  }
  std::vector<audit::Entry> OTelRows() { return AuditRowsOf("agent_otel"); }
  json::Document Health() {
    auto h = dashboard::LoopbackGet(api_port_, "/health", "", 10s, 4 << 20);
    EXPECT_TRUE(h);
    return json::ParseOwned(h ? h->body : std::string("{}")).value();
  }

  int grpc_port_ = 0, http_port_ = 0, api_port_ = 0;
};

TEST_F(DaemonOTelE2E, ListensOnLoopbackAndRefusesWhatItMust) {
  ASSERT_TRUE(Start(Args())) << Diagnose();
  const std::string grpc_line = fmt::format("otelrecv: OTLP/gRPC listening on 127.0.0.1:{}", grpc_port_);
  const std::string http_line = fmt::format("otelrecv: OTLP/HTTP listening on 127.0.0.1:{}", http_port_);
  ASSERT_TRUE(testutil::WaitForText(log_, grpc_line, 10s)) << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(log_, http_line, 10s)) << Diagnose();
  const std::string base = fmt::format("http://127.0.0.1:{}", http_port_);
  const std::string body = LogsBody({Record({{"event.name", "claude_code.api_request"}})});
  const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data-binary", body};
  const auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), json.begin(), json.end());
    return a;
  };
  EXPECT_EQ(Curl(with({"-H", "Origin: http://evil.example", base + "/v1/logs"})), 403);
  EXPECT_EQ(Curl(with({"-H", "Host: 192.168.1.20:4318", base + "/v1/logs"})), 403);
  std::string headers;
  EXPECT_EQ(Curl({base + "/v1/logs"}, &headers), 405);
  EXPECT_THAT(headers, HasSubstr("Allow: POST"));
  EXPECT_EQ(Curl(with({base + "/v1/logs/"})), 404);
  EXPECT_EQ(Curl({"-H", "Content-Type: text/plain", "--data-binary", body, base + "/v1/logs"}), 415);
  // curl is no agent: a well-formed export from it is refused.
  EXPECT_EQ(Curl(with({base + "/v1/logs"})), 401);
  auto h = Health();
  auto otel = h.Root().Find("otel_receiver");
  ASSERT_TRUE(otel) << Diagnose();
  EXPECT_EQ(otel->Find("state")->String(), "listening");
  EXPECT_EQ(*otel->Find("refused")->Int64(), 1);
  EXPECT_EQ(*otel->Find("received")->Int64(), 0);
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

TEST_F(DaemonOTelE2E, SwitchedOffNothingListens) {
  env_.SetEnv("TOVRA_OTEL", "false");
  ASSERT_TRUE(Start(Args())) << Diagnose();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testutil::ReadFile(log_).find("otelrecv: OTLP/"), std::string::npos);
  EXPECT_EQ(testing::RawHTTP(http_port_, "GET / HTTP/1.0\r\n\r\n", 2s), "");
  EXPECT_FALSE(Health().Root().Find("otel_receiver"));
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

// Against the fake cloud, by the real build steps.
TEST_F(DaemonOTelE2E, AFakeAgentsRecordsReachTheAuditLogAndTheCloud) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is missing";
  env_.UnsetEnv("TOVRA_LOCAL_MODE");
  env_.UnsetEnv("TOVRA_DISABLE_TLS_PIN");
  env_.UnsetEnv("TOVRA_API_CA_FILE");
  env_.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
  fakecloud::ServerOptions o;
  o.tls = false;
  auto fake = fakecloud::Server::Start(o);
  ASSERT_TRUE(fake.has_value());
  (*fake)->Script("POST", "/v1/ingest", fakecloud::Answer{200, {}, R"({"rejected":0})"});
  ASSERT_TRUE(Start(Args(fmt::format("log_level: debug\napi_url: {}\ntoken: deploy-t\n", (*fake)->Origin()))))
      << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(log_, "otelrecv: OTLP/HTTP listening on", 10s)) << Diagnose();

  // One frame from the built hook program.
  const testing::HookRun hook = HookCall();
  EXPECT_EQ(hook.code, 0) << hook.out << hook.err << Diagnose();

  const std::string secret = Secret();
  const std::string hook_start = Record({{"event.name", "hook_execution_start"},
                                         {"session.id", "s-otel-1"},
                                         {"hook_name", "PreToolUse:Bash"},
                                         {"num_hooks", "1"}});
  const std::string out =
      PostAsAgent(LogsBody({Record({{"event.name", "claude_code.tool_result"}, {"tool_name", "Bash"},
                                    {"tool_input", "echo " + secret}}),
                            hook_start, hook_start}));
  EXPECT_THAT(out, HasSubstr("STATUS 200 {}")) << Diagnose();

  // The forwarder pushes a batch; the probe then shows the hook frame and
  // the delivery.
  bool delivered = false;
  json::Document h = Health();
  for (int i = 0; i < 300 && !delivered; ++i) {
    h = Health();
    auto d = h.Root().Find("capture");
    if (d && d->Find("checks") && d->Find("checks")->Find("cloud_delivery")) {
      delivered = *d->Find("checks")->Find("cloud_delivery")->Find("events_total")->Int64() > 0;
    }
    if (!delivered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(delivered) << Diagnose();
  const json::Value checks = *h.Root().Find("capture")->Find("checks");
  EXPECT_EQ(*checks.Find("agent_hook")->Find("events_total")->Int64(), 1);
  for (const char* lane : {"es", "ne_flow", "otel"}) {
    EXPECT_EQ(checks.Find(lane)->Find("status")->String(), "idle") << lane;
    EXPECT_THAT(std::string(checks.Find(lane)->Find("unsupported")->String()), HasSubstr("on Windows")) << lane;
  }
  const json::Value hooks = *h.Root().Find("otel_receiver")->Find("hook_execution");
  EXPECT_EQ(*hooks.Find("records")->Int64(), 2);
  EXPECT_EQ(*hooks.Find("folded")->Int64(), 1);
  EXPECT_EQ(*hooks.Find("anomaly_rows_written")->Int64(), 1);
  ASSERT_EQ(Stop(), 0) << Diagnose();

  // Locally the record is kept as the agent sent it.
  const std::vector<audit::Entry> rows = OTelRows();
  ASSERT_EQ(rows.size(), 2u) << Diagnose();
  EXPECT_EQ(rows[0].tool_name, "tool:Bash");
  EXPECT_THAT(rows[0].arguments_json.value_or(""), HasSubstr(secret));
  EXPECT_EQ(rows[1].tool_name, "agent:Lifecycle:hook_anomaly");
  EXPECT_THAT(rows[1].arguments_json.value_or(""), HasSubstr(R"("reasons":["baseline"])"));
  // What left for the cloud holds no secret.
  bool saw_tool_result = false;
  for (const fakecloud::Recorded& req : (*fake)->Requests()) {
    EXPECT_EQ(req.body.find(secret), std::string::npos) << req.path;
    if (req.path == "/v1/ingest" && req.body.find("\"source\":\"otel\"") != std::string::npos) saw_tool_result = true;
  }
  EXPECT_TRUE(saw_tool_result) << Diagnose();
}

// The real Gemini CLI, offline against a fake Gemini API, exporting to the
// built daemon's receiver: its records are admitted, joined to the session
// of its own process (not to the session id it claims) and mapped.
TEST_F(DaemonOTelE2E, GeminiCLIAsTheSender) {
  const std::string cli = std::string(TOVRA_NPM_DIR) + "/gemini-cli-0.61.0/node_modules/@google/gemini-cli/bundle/gemini.js";
  if (::access("/usr/bin/node", X_OK) != 0 || !std::filesystem::exists(cli)) {
    GTEST_SKIP() << "node or @google/gemini-cli@0.61.0 (scripts/bootstrap) is missing";
  }
  ASSERT_TRUE(Start(Args())) << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(log_, "otelrecv: OTLP/HTTP listening on", 10s)) << Diagnose();

  const int api = testutil::FreeLoopbackPort();
  testutil::WriteFile(env_.Path("fakeapi.js"), std::string(kFakeGeminiJS));
  const pid_t fake = testutil::SpawnWithOutput("/usr/bin/node", {env_.Path("fakeapi.js").string(), std::to_string(api)},
                                               env_.Path("fakeapi.out"), env_.Path("fakeapi.err"));
  ASSERT_GT(fake, 0);
  ASSERT_TRUE(testutil::WaitForText(env_.Path("fakeapi.out"), "LISTENING", 10s));

  const auto home = env_.Path("gemini-home");
  std::filesystem::create_directories(home / ".gemini");
  std::filesystem::create_directories(env_.Path("project"));
  std::filesystem::create_directories(env_.Path("gemini-tmp"));
  testutil::WriteFile(home / ".gemini/settings.json",
                      fmt::format(R"({{"security":{{"auth":{{"selectedType":"gemini-api-key"}}}},)"
                                  R"("privacy":{{"usageStatisticsEnabled":false}},)"
                                  R"("general":{{"enableAutoUpdate":false,"enableAutoUpdateNotification":false}},)"
                                  R"("telemetry":{{"enabled":true,"target":"local","otlpEndpoint":"http://127.0.0.1:{}",)"
                                  R"("otlpProtocol":"http","logPrompts":true}}}})",
                                  http_port_));
  const std::string command = fmt::format(
      "cd '{}' && exec env -i PATH=/usr/bin:/bin HOME='{}' TERM=dumb LANG=C.UTF-8 TMPDIR='{}' GEMINI_API_KEY=dummy "
      "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:{} GEMINI_CLI_NO_RELAUNCH=true GEMINI_CLI_TRUST_WORKSPACE=true "
      "NO_BROWSER=true CI=1 /usr/bin/node '{}' -p 'say hi' --output-format json",
      env_.Path("project").string(), home.string(), env_.Path("gemini-tmp").string(), api, cli);
  const pid_t gemini =
      testutil::SpawnWithOutput("/bin/sh", {"-c", command}, env_.Path("gemini.out"), env_.Path("gemini.err"));
  ASSERT_GT(gemini, 0);
  EXPECT_EQ(testutil::WaitExit(gemini, 120s), 0) << testutil::ReadFile(env_.Path("gemini.err"));
  ::kill(fake, SIGTERM);
  (void)testutil::WaitExit(fake, 10s);
  auto out = json::ParseOwned(testutil::ReadFile(env_.Path("gemini.out")));
  ASSERT_TRUE(out) << testutil::ReadFile(env_.Path("gemini.out"));
  const std::string claimed(out->Root().Find("session_id")->String());

  json::Document h = Health();
  for (int i = 0; i < 100; ++i) {
    auto otel = h.Root().Find("otel_receiver");
    if (otel && *otel->Find("emitted")->Int64() > 0) break;
    std::this_thread::sleep_for(100ms);
    h = Health();
  }
  const json::Value otel = *h.Root().Find("otel_receiver");
  EXPECT_GT(*otel.Find("emitted")->Int64(), 0) << Diagnose();
  EXPECT_EQ(*otel.Find("refused")->Int64(), 0) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();

  const std::vector<audit::Entry> rows = OTelRows();
  ASSERT_FALSE(rows.empty()) << Diagnose();
  std::set<std::string> sessions, tools;
  for (const audit::Entry& r : rows) {
    EXPECT_EQ(r.agent_name, "gemini-cli");
    if (r.session_id) sessions.insert(*r.session_id);
    tools.insert(r.tool_name.value_or(""));
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.count(unisession::CloudSessionUUID(claimed)), 0u) << "joined to the claim, not the process";
  EXPECT_EQ(tools.count("agent:UserPrompt"), 1u);
  EXPECT_EQ(tools.count("agent:Lifecycle:api_request"), 1u);
}

}  // namespace
}  // namespace tovra::cmd
