// End to end: the views and live streams of the local API of "tovra daemon"
// in local mode, inside a network namespace this test creates: a hook call
// through the built hook program and a request refused by the daemon's
// proxy become audit rows that "/api/audit" lists, "/api/events" and
// "/api/stream/http" push to their open streams, and the timeline of the
// hook row's process answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/daemon_netns_fixture.h"
#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/forwardproxy/testing/net_fixture.h"
#include "internal/json/document.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace nt = forwardproxy::nettest;

using DaemonLocalAPIViewsE2E = nt::NamespaceRun;

TEST_F(DaemonLocalAPIViewsE2E, RunsInsideAFreshNetworkNamespace) {
  ExpectSuitePasses("DaemonLocalAPIViewsInNetns", {.namespace_per_test = true});
}

// One open live stream: the request sent once, the answer read as it comes.
class OpenStream {
 public:
  OpenStream(int port, const std::string& path, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~OpenStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until text has arrived after what earlier waits consumed, or the
  // wait passes; whether it arrived.
  bool WaitFor(const std::string& text, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got_.find(text, from_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    from_ = got_.find(text, from_) + text.size();
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
  std::size_t from_ = 0;
};

class DaemonLocalAPIViewsInNetns : public DaemonNetnsTest {
 protected:
  void SetUp() override {
    DaemonNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", env_.Path("spool").string());
    for (const char* v : {"TOVRA_HOOK_ANCHOR_ENFORCE", "TOVRA_HOOK_SHELLWORDS", "CLAUDE_PROJECT_DIR"}) env_.UnsetEnv(v);
    std::filesystem::create_directories(env_.Path("spool"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testutil::WaitExit(pid_, 10s);
    }
    DaemonNetnsTest::TearDown();
  }
  Result<dashboard::LoopbackAnswer> Get(const std::string& path) {
    return dashboard::LoopbackGet(api_port_, path, "Bearer " + token_, 10s, 16 << 20);
  }
  std::string Diagnose() {
    return "\nstderr: " + nt::ReadText(env_.Path("daemon.err")) + "\nlog: " + nt::ReadText(log_);
  }

  std::string sock_ = env_.Path("hook/hook.sock").string();
  int proxy_port_ = testutil::FreeLoopbackPort();
  int api_port_ = testutil::FreeLoopbackPort();
  std::string token_;
  pid_t pid_ = -1;
};

TEST_F(DaemonLocalAPIViewsInNetns, RowsReachTheAuditViewTheStreamsAndTheTimeline) {
  pid_ = StartDaemon({"daemon", "--port", std::to_string(proxy_port_), "--api-port", std::to_string(api_port_)},
                     "forward proxy listening on http://127.0.0.1:" + std::to_string(proxy_port_));
  ASSERT_GT(pid_, 0);
  token_ = nt::ReadText(env_.Path("ProgramData/Tovra/data/dashboard-token"));
  ASSERT_EQ(token_.size(), 65u) << Diagnose();
  token_.pop_back();

  OpenStream events(api_port_, "/api/events", token_);
  ASSERT_TRUE(events.WaitFor("data: {\"total\":", 10s)) << events.Got() << Diagnose();
  ASSERT_TRUE(events.WaitFor("\"type\":\"connected\"}\n\n", 10s)) << events.Got();
  OpenStream http(api_port_, "/api/stream/http", token_);
  ASSERT_TRUE(http.WaitFor("\"type\":\"connected\"}\n\n", 10s)) << http.Got() << Diagnose();

  // A Claude Code call through the built hook program.
  testutil::WriteFile(env_.Path("hook.in"),
                      testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json"));
  const int code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_},
                                          env_.Path("hook.in"), env_.Path("hook.out"), env_.Path("hook.err"), 30s);
  EXPECT_EQ(code, 0) << nt::ReadText(env_.Path("hook.err")) << Diagnose();
  // The proxy refuses a private destination and records the request.
  EXPECT_THAT(nt::Exchange(static_cast<unsigned short>(proxy_port_),
                           "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"),
              HasSubstr("HTTP/1.1 403 Forbidden\r\n"));

  // Each poller sends what is new on its next ticks (every 2 s and 1 s).
  EXPECT_TRUE(events.WaitFor("\"type\":\"new_entries\"}", 15s)) << events.Got();
  EXPECT_TRUE(http.WaitFor("\"type\":\"http_event\"}", 15s)) << http.Got();
  EXPECT_THAT(http.Got(), HasSubstr("\"action\":\"http:127.0.0.1:connect.root\""));

  auto audit = Get("/api/audit?limit=100");
  ASSERT_TRUE(audit) << audit.error().Text();
  ASSERT_EQ(audit->status, 200);
  EXPECT_THAT(audit->body, HasSubstr("\"ServerName\":\"agent_hook\""));
  EXPECT_THAT(audit->body, HasSubstr("\"ToolName\":\"http:127.0.0.1:connect.root\""));

  // The hook row's process, else any process: the timeline answers either way.
  std::int64_t pid = 1;
  auto doc = json::Parse(audit->body);
  ASSERT_TRUE(doc);
  for (const json::Value e : doc->Root().FindExact("entries")->Elements()) {
    if (e.FindExact("ServerName")->String() != "agent_hook") continue;
    if (auto p = e.FindExact("ProcessPID"); p && p->IsNumber()) pid = *p->Int64();
  }
  auto timeline = Get("/api/sessions/timeline?pid=" + std::to_string(pid));
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->status, 200) << timeline->body;
  EXPECT_THAT(timeline->body, HasSubstr("\"pid\":" + std::to_string(pid)));
  EXPECT_THAT(timeline->body, HasSubstr("\"events\":["));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(pid_, 30s), 0) << Diagnose();
  pid_ = -1;
}

}  // namespace
}  // namespace tovra::cmd
