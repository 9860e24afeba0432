// End to end: the daemon reads the policy file named by --policy; a risk
// block whose risk_api points at a loopback listener makes the first build
// step log the remote risk API and the daemon starts; SIGTERM stops it (the
// risk session tracker's sweep with it) with exit 0. A policy file that
// cannot be decoded stops the daemon with exit 1 and the message. An
// Anthropic API key in a Bash command sent through the built hook program
// leaves neither in the local audit row nor in what reaches the cloud.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

// A loopback listener with a kernel-chosen port; closed at the end.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DaemonMaskingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    for (auto v : {"TOVRA_LOG_FILE", "TOVRA_DEPLOY_TOKEN", "TOVRA_PPROF", "NOTIFY_SOCKET", "TOVRA_PASSPHRASE",
                   "TOVRA_DATA_DIR"}) {
      env_.UnsetEnv(v);
    }
    paths::ResetCacheForTest();
    log_ = paths::LogFile();
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Diagnostics() const {
    return "stderr: " + testutil::ReadFile(err_) + "\nlog: " + testutil::ReadFile(log_);
  }

  testutil::TempEnv env_;
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::filesystem::path log_;
};

TEST_F(DaemonMaskingE2E, ARemoteRiskAPIOnLoopbackIsLoggedAndTheDaemonStartsAndStops) {
  LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", server.port());
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, fmt::format(R"({{"version": 1, "risk": {{"flag": 50, "risk_api": {{"url": "{}",
      "api_key": "k", "customer_id": "c", "enabled": true, "timeout_ms": 500}}}}}})",
                                          url));
  ASSERT_EQ(testutil::RunUntilTextThenStop(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--policy", policy}), out_, err_, log_,
                                           "tovra:info daemon running: "),
            0)
      << Diagnostics();
  const std::string log_text = testutil::ReadFile(log_);
  EXPECT_THAT(log_text, HasSubstr("remote risk API configured: " + url));
}

TEST_F(DaemonMaskingE2E, AMalformedPolicyStopsTheDaemonWithExitOne) {
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, R"({"risk": {"flag": "high"}})");
  const pid_t pid = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--policy", policy}), out_, err_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testutil::WaitExit(pid, std::chrono::seconds(30)), 1) << Diagnostics();
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("tovra: failed to load policy: ")) << Diagnostics();
}

// An Anthropic API key of the shape the provider hands out, put together so no
// literal key sits in the tree: the prefix, 93 key bytes and the fixed tail.
std::string PlantedAnthropicKey() {
  std::string body;
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::uint32_t seed = 49;
  for (int i = 0; i < 93; ++i) {
    seed = seed * 1664525u + 1013904223u;
    body.push_back(alphabet[(seed >> 16) % alphabet.size()]);
  }
  return std::string("sk-ant-") + "api03-" + body + "AA";
}

// The rule set finds the key by its shape alone: no flag, assignment or
// header names it.
std::string CommandWithKey(const std::string& key) { return "echo " + key + " | wc -c"; }

// The hook program's captured Claude Code call, running the command.
std::string BashCall(const std::string& command) {
  std::string input = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  const std::string sample = "echo hello > out.txt";
  const std::size_t at = input.find(sample);
  if (at == std::string::npos) return "";
  return input.replace(at, sample.size(), command);
}

constexpr std::string_view kKeyMarker = "[tovra:masked:secret:anthropic-api-key]";

class HookMaskingE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    paths::ResetCacheForTest();
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }
  std::vector<std::string> DaemonArgs(const std::string& config_text) {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, config_text);
    return {"daemon",     "--config", cfg.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
            "--api-port", std::to_string(testutil::FreeLoopbackPort())};
  }
  testing::HookRun RunHook(const std::string& input) {
    const auto in = env_.Path("hook-input.json");
    testutil::WriteFile(in, input);
    testing::HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_}, in,
                                    env_.Path("hook.out"), env_.Path("hook.err"), std::chrono::seconds(30));
    r.out = testutil::ReadFile(env_.Path("hook.out"));
    r.err = testutil::ReadFile(env_.Path("hook.err"));
    return r;
  }
  std::vector<audit::Entry> HookRows() { return AuditRowsOf("agent_hook"); }
};

TEST_F(HookMaskingE2E, APlantedAnthropicKeyIsMaskedInTheAuditRow) {
  const std::string key = PlantedAnthropicKey();
  ASSERT_TRUE(Start(DaemonArgs("log_level: debug\n"))) << Diagnose();
  const testing::HookRun r = RunHook(BashCall(CommandWithKey(key)));
  EXPECT_EQ(r.code, 0) << r.out << r.err << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::vector<audit::Entry> rows = HookRows();
  ASSERT_EQ(rows.size(), 1u) << Diagnose();
  const std::string args = rows[0].arguments_json.value_or("");
  EXPECT_EQ(args.find(key), std::string::npos) << args;
  EXPECT_EQ(args.find("sk-ant-api03-"), std::string::npos) << args;
  EXPECT_THAT(args, HasSubstr(CommandWithKey(std::string(kKeyMarker)))) << args;
  // The arguments stay a JSON document.
  EXPECT_TRUE(json::Parse(args).has_value()) << args;
}

TEST_F(HookMaskingE2E, APlantedAnthropicKeyIsMaskedInTheCloudRecord) {
  env_.UnsetEnv("TOVRA_LOCAL_MODE");
  env_.UnsetEnv("TOVRA_DISABLE_TLS_PIN");
  env_.UnsetEnv("TOVRA_API_CA_FILE");
  env_.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
  fakecloud::ServerOptions o;
  o.tls = false;
  auto fake = fakecloud::Server::Start(o);
  ASSERT_TRUE(fake.has_value());
  (*fake)->Script("POST", "/v1/ingest", fakecloud::Answer{200, {}, R"({"rejected":0})"});
  const std::string key = PlantedAnthropicKey();
  ASSERT_TRUE(Start(DaemonArgs(fmt::format("log_level: debug\napi_url: {}\ntoken: deploy-t\n", (*fake)->Origin()))))
      << Diagnose();
  const testing::HookRun r = RunHook(BashCall(CommandWithKey(key)));
  EXPECT_EQ(r.code, 0) << r.out << r.err << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();

  std::string declared;
  int pushes = 0;
  for (const fakecloud::Recorded& req : (*fake)->Requests()) {
    // Nothing the daemon sent holds the key, whatever the endpoint.
    EXPECT_EQ(req.body.find(key), std::string::npos) << req.path << ": " << req.body;
    EXPECT_EQ(req.body.find("sk-ant-api03-"), std::string::npos) << req.path << ": " << req.body;
    if (req.path != "/v1/ingest") continue;
    ++pushes;
    auto doc = json::Parse(req.body);
    ASSERT_TRUE(doc.has_value()) << req.body;
    auto events = doc->Root().Find("events");
    if (!events) continue;
    for (const auto& e : events->Elements()) {
      auto id = e.Find("event_id");
      if (!id || !id->IsString() || !std::string(id->String()).ends_with(":hook-intent")) continue;
      auto labels = e.Find("labels");
      if (!labels || !labels->IsObject()) continue;
      if (auto c = labels->Find("declared_command"); c && c->IsString()) declared = std::string(c->String());
    }
  }
  ASSERT_GT(pushes, 0) << Diagnose();
  // The intent row names the command with the key masked in place.
  EXPECT_EQ(declared, CommandWithKey(std::string(kKeyMarker))) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
