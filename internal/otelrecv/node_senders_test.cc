// The receiver against real senders: the OpenTelemetry exporters from npm
// run by node, from a fake agent (a link to node named like the agent, so
// its process title is the agent's), and the agents' captured exports
// posted byte for byte.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/otelrecv/lane_service.h"
#include "internal/otelrecv/receiver.h"
#include "internal/otelrecv/test_support.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"

namespace tovra::otelrecv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kNodeDir = TOVRA_OTEL_NODE_DIR;
constexpr const char* kFixtures = TOVRA_OTLP_FIXTURES;

// Sends records with one exporter: argv is the exporters' folder, the kind,
// the endpoint URL and a file of the records as JSON. Prints the export results.
constexpr std::string_view kSenderJS = R"JS('use strict';
const [, , dir, kind, url, spec] = process.argv;
const req = (m) => require(dir + '/node_modules/' + m);
const api = req('@opentelemetry/api');
api.diag.setLogger(new api.DiagConsoleLogger(), api.DiagLogLevel.WARN);
const { resourceFromAttributes } = req('@opentelemetry/resources');
const resource = resourceFromAttributes({ 'service.name': 'claude-code', 'service.version': '2.1.353' });
const records = JSON.parse(require('fs').readFileSync(spec, 'utf8'));
const results = [];
const keep = (r) => results.push({ code: r.code, error: r.error ? String(r.error.message || r.error) : '' });
async function main() {
  if (kind === 'trace-proto') {
    const { OTLPTraceExporter } = req('@opentelemetry/exporter-trace-otlp-proto');
    const exp = new OTLPTraceExporter({ url });
    const spans = records.map((r, i) => ({
      name: r.eventName, kind: 0,
      spanContext: () => ({ traceId: '5b8efff798038103d269b633813fc60c', spanId: 'eee19b7ec3c1b17' + i, traceFlags: 1 }),
      parentSpanContext: undefined, startTime: [1700000000, 0], endTime: [1700000001, 0], duration: [1, 0],
      ended: true, attributes: r.attributes, links: [], events: [], status: { code: 0 }, resource,
      instrumentationScope: { name: 'tovra-test' }, droppedAttributesCount: 0, droppedEventsCount: 0,
      droppedLinksCount: 0 }));
    await new Promise((ok) => exp.export(spans, (r) => { keep(r); ok(); }));
    await exp.shutdown();
  } else {
    const pkg = { 'logs-proto': '@opentelemetry/exporter-logs-otlp-proto',
                  'logs-http': '@opentelemetry/exporter-logs-otlp-http',
                  'logs-grpc': '@opentelemetry/exporter-logs-otlp-grpc' }[kind];
    const { OTLPLogExporter } = req(pkg);
    const inner = new OTLPLogExporter({ url });
    const exp = { export: (logs, cb) => inner.export(logs, (r) => { keep(r); cb(r); }),
                  shutdown: () => inner.shutdown(), forceFlush: () => inner.forceFlush() };
    const { LoggerProvider, BatchLogRecordProcessor } = req('@opentelemetry/sdk-logs');
    const provider = new LoggerProvider({ resource, processors: [new BatchLogRecordProcessor({ exporter: exp })] });
    const logger = provider.getLogger('tovra-test');
    for (const r of records) logger.emit({ eventName: r.eventName, attributes: r.attributes, body: r.body });
    await provider.forceFlush();
    await provider.shutdown();
  }
  console.log('RESULTS ' + JSON.stringify(results));
}
main().catch((e) => { console.log('FAILED ' + e); process.exit(1); });
)JS";

// Posts one file's bytes: argv is the URL, the file, the Content-Type and
// the Content-Encoding (or "-"). Prints the status and the body.
constexpr std::string_view kPosterJS = R"JS('use strict';
const http = require('http');
const fs = require('fs');
const [, , url, file, type, coding] = process.argv;
const body = fs.readFileSync(file);
const headers = { 'Content-Type': type, 'Content-Length': body.length };
if (coding !== '-') headers['Content-Encoding'] = coding;
const r = http.request(url, { method: 'POST', headers }, (res) => {
  let got = '';
  res.on('data', (d) => { got += d; });
  res.on('end', () => { console.log('STATUS ' + res.statusCode + ' ' + got); });
});
r.on('error', (e) => { console.log('FAILED ' + e); process.exit(1); });
r.end(body);
)JS";

bool Available() { return ::access("/usr/bin/node", X_OK) == 0 && fs::exists(fs::path(kNodeDir) / "node_modules"); }

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NodeSendersTest : public testing::DropsFixture {
 protected:
  void SetUp() override {
    DropsFixture::SetUp();
    if (!Available()) GTEST_SKIP() << "node or the npm exporters (scripts/bootstrap) are missing";
    WriteFile(env_.Path("sender.js"), kSenderJS);
    WriteFile(env_.Path("poster.js"), kPosterJS);
    for (const char* agent : {"claude", "gemini"}) fs::create_symlink("/usr/bin/node", env_.Path(agent));
    const std::int64_t self = ::getpid();
    Config cfg;
    cfg.grpc_addr = "127.0.0.1:0";
    cfg.http_addr = "127.0.0.1:0";
    cfg.org_id = "org";
    cfg.peers = std::make_shared<LookupPeers>(pidlookup::Lookup::New(self));
    cfg.admit_process = [self](std::int64_t pid) { return pid != self && IsAgentProcess(pid); };
    LaneDeps d;
    d.enqueue = [this](cloud::TovraEvent e) {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    };
    lane_ = std::make_unique<OTelReceiverService>(std::move(d), cfg);
    ASSERT_TRUE(lane_->Start(task::Background()));
  }
  void TearDown() override {
    if (lane_) (void)lane_->Stop();
    DropsFixture::TearDown();
  }

  // Runs a script under the agent-named link; its standard output.
  std::string Run(const char* agent, std::vector<std::string> args) {
    const std::string exe = env_.Path(agent).string();
    const fs::path out = env_.Path("out.txt"), err = env_.Path("err.txt");
    const pid_t pid = testutil::SpawnWithOutput(exe, args, out, err);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(testutil::WaitExit(pid, std::chrono::seconds(60)), 0) << ReadFile(err);
    return ReadFile(out) + ReadFile(err);
  }
  std::string Send(const std::string& kind, const std::string& url, const std::string& records) {
    WriteFile(env_.Path("records.json"), records);
    return Run("claude", {env_.Path("sender.js").string(), kNodeDir, kind, url, env_.Path("records.json").string()});
  }
  std::vector<cloud::TovraEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  testutil::OwnProcessScope scope_;
  testutil::TempEnv env_;
  std::unique_ptr<OTelReceiverService> lane_;
  std::mutex mu_;
  std::vector<cloud::TovraEvent> events_;
};

const std::string kTwoRecords =
    R"([{"eventName":"claude_code.api_request","attributes":{"model":"m1","session.id":"s-1"},"body":"b"},)"
    R"({"eventName":"claude_code.tool_result","attributes":{"tool_name":"Bash","count":3}}])";

TEST_F(NodeSendersTest, EachExporterMapsFromAFakeAgent) {
  const std::string http = "http://" + lane_->receiver().HTTPListenAddr();
  const std::string grpc = "http://" + lane_->receiver().GRPCListenAddr();
  struct Case {
    std::string kind, url;
  };
  for (const Case& c : std::vector<Case>{{"logs-proto", http + "/v1/logs"},
                                         {"logs-http", http + "/v1/logs"},
                                         {"logs-grpc", grpc}}) {
    SCOPED_TRACE(c.kind);
    const std::size_t before = Events().size();
    const std::string out = Send(c.kind, c.url, kTwoRecords);
    EXPECT_THAT(out, HasSubstr(R"(RESULTS [{"code":0,"error":""}])"));
    const auto ev = Events();
    ASSERT_EQ(ev.size(), before + 2);
    const cloud::TovraEvent& api = ev[before];
    EXPECT_EQ(api.action_type, "API_CALL");
    EXPECT_EQ(api.model, "m1");
    EXPECT_EQ(api.platform, "claude-code");
    EXPECT_EQ(api.labels.at("platform_source"), "service_name_alias");
    EXPECT_EQ(api.labels.at("otel.sender"), "peer_resolved");
    EXPECT_NE(api.labels.at("process_pid"), std::to_string(::getpid()));
    EXPECT_EQ(api.labels.at("otel.session.unjoined"), "no_resolver");
    EXPECT_THAT(api.arguments, HasSubstr(R"("_body":"b")"));
    EXPECT_EQ(ev[before + 1].action_type, "TOOL_RESULT");
    EXPECT_EQ(ev[before + 1].tool_name, "Bash");
    EXPECT_THAT(ev[before + 1].arguments, HasSubstr(R"("count":"3")"));
  }
  const std::string spans = R"([{"eventName":"claude_code.tool","attributes":{"gen_ai.tool.name":"Read"}}])";
  EXPECT_THAT(Send("trace-proto", http + "/v1/traces", spans), HasSubstr(R"(RESULTS [{"code":0,"error":""}])"));
  const auto ev = Events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev.back().tool_name, "Read");
  EXPECT_THAT(ev.back().arguments, HasSubstr(R"("_span.name":"claude_code.tool")"));
  EXPECT_EQ(lane_->receiver().Refused(), 0u);
}

TEST_F(NodeSendersTest, OversizeRecordsArePartialSuccess) {
  const std::string big(70000, 'x');
  std::string recs = "[";
  for (int i = 0; i < 3; ++i) recs += R"({"eventName":"big","body":")" + big + R"("},)";
  recs += R"({"eventName":"claude_code.api_request"}])";
  const std::string out = Send("logs-proto", "http://" + lane_->receiver().HTTPListenAddr() + "/v1/logs", recs);
  EXPECT_THAT(out, HasSubstr(R"(RESULTS [{"code":0,"error":""}])"));
  EXPECT_THAT(out, HasSubstr("64 KiB record bound"));
  EXPECT_EQ(Dropped("otel_record", "record_oversize"), 3u);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(NodeSendersTest, TheTestProcessItselfIsRefused) {
  const std::string body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"eventName":"x"}]}]}]})";
  auto r = testing::Exchange(lane_->receiver().HTTPListenAddr(), testing::Post("/v1/logs", "application/json", body));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(lane_->receiver().Refused(), 1u);
  EXPECT_EQ(Dropped("otel_session", "peer_refused_untrusted"), 1u);
  EXPECT_TRUE(Events().empty());
}

// Each request line of a capture: path, Content-Type, Content-Encoding and
// the file whose bytes went over the wire.
struct Captured {
  std::string path, type, coding, file;
};

std::vector<Captured> Requests(const fs::path& dir) {
  std::vector<Captured> out;
  std::ifstream in(dir / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto doc = json::ParseOwned(line).value();
    const json::Value root = doc.Root();
    Captured c;
    c.path = std::string(root.Find("path")->String());
    c.type = std::string(root.Find("content_type")->String());
    auto coding = root.Find("content_encoding");
    c.coding = coding && coding->IsString() ? std::string(coding->String()) : "-";
    auto gz = root.Find("gz_file");
    c.file = (dir / (gz && gz->IsString() ? gz->String() : root.Find("body_file")->String())).string();
    out.push_back(c);
  }
  return out;
}

TEST_F(NodeSendersTest, CapturedExportsPostedByteForByte) {
  const std::string base = "http://" + lane_->receiver().HTTPListenAddr();
  struct Agent {
    const char* link;
    std::string dir;
  };
  const std::vector<Agent> runs = {{"claude", "claude-code/http-json"},
                                   {"claude", "claude-code/http-protobuf"},
                                   {"claude", "claude-code/http-json-traces"},
                                   {"claude", "claude-code/http-protobuf-gzip-traces"},
                                   {"gemini", "gemini-cli/http-json"},
                                   {"gemini", "gemini-cli/http-json-gzip"},
                                   {"gemini", "gemini-cli/http-json-traces"}};
  std::set<std::string> claude_names, gemini_names;
  for (const Agent& a : runs) {
    for (const Captured& c : Requests(fs::path(kFixtures) / a.dir)) {
      SCOPED_TRACE(c.file);
      const std::size_t before = Events().size();
      const std::string out = Run(a.link, {env_.Path("poster.js").string(), base + c.path, c.file, c.type, c.coding});
      EXPECT_THAT(out, HasSubstr("STATUS 200"));
      if (c.path != "/v1/metrics") EXPECT_GT(Events().size(), before);
      const auto ev = Events();
      for (std::size_t i = before; i < ev.size(); ++i) {
        if (c.path != "/v1/logs") continue;
        (std::string(a.link) == "claude" ? claude_names : gemini_names).insert(ev[i].labels.at("event_name"));
      }
    }
  }
  EXPECT_EQ(Dropped("otel_http", "decode_failed"), 0u);
  // Claude Code names its records in event.name without the prefix.
  EXPECT_THAT(claude_names, ::testing::IsSupersetOf({"managed_settings_resolved", "hook_registered", "plugin_loaded",
                                                     "user_prompt", "hook_execution_start", "api_request",
                                                     "hook_execution_complete", "tool_decision", "tool_result",
                                                     "assistant_response"}));
  EXPECT_THAT(gemini_names,
              ::testing::IsSupersetOf({"gemini_cli.config", "gemini_cli.ripgrep_fallback", "gemini_cli.startup_stats",
                                       "gemini_cli.hook_call", "gemini_cli.user_prompt", "gemini_cli.api_request",
                                       "gen_ai.client.inference.operation.details", "gemini_cli.api_response",
                                       "gemini_cli.model_routing", "gemini_cli.tool_call",
                                       "gemini_cli.plan.approval_mode_duration"}));
  std::map<std::string, std::string> actions;
  for (const auto& e : Events()) actions[e.labels.at("event_name")] = e.action_type;
  EXPECT_EQ(actions["api_request"], "API_CALL");
  EXPECT_EQ(actions["tool_result"], "TOOL_RESULT");
  EXPECT_EQ(actions["tool_decision"], "TOOL_DECISION");
  EXPECT_EQ(actions["user_prompt"], "LLM_USER_PROMPT");
  EXPECT_EQ(actions["assistant_response"], "LLM_ASSISTANT_TEXT");
  EXPECT_EQ(actions["gemini_cli.user_prompt"], "LLM_USER_PROMPT");
  EXPECT_EQ(actions["gemini_cli.api_request"], "API_CALL");
  // Four Claude Code runs, each with two hook names started and completed
  // once, all succeeding: each run's sessions baseline both names at the
  // start, and the completes fold.
  auto h = json::ParseOwned(lane_->hooks().Health()).value();
  EXPECT_EQ(*h.Root().Find("records")->Int64(), 16);
  EXPECT_EQ(*h.Root().Find("starts")->Int64(), 8);
  EXPECT_EQ(*h.Root().Find("anomalies_by_reason")->Find("baseline")->Int64(), 8);
  EXPECT_EQ(*h.Root().Find("folded")->Int64(), 8);
}

}  // namespace
}  // namespace tovra::otelrecv
