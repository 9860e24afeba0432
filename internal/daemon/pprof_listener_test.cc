#include "internal/daemon/pprof_listener.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_build.h"
#include "internal/daemon/local_mode.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"
#include "internal/testutil/ports.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A loopback port that was free a moment ago.
int FreePort() { return testutil::FreeLoopbackPort(); }

// The whole answer to one GET of path on 127.0.0.1:port; "" when nothing
// listens there.
std::string Get(int port, std::string_view path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

class PprofListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    paths::ResetCacheForTest();
    ResetLocalModeFlagForTest();
    for (auto v : {"TOVRA_LOCAL_MODE", "TOVRA_DEPLOY_TOKEN", "TOVRA_LOG_FILE", "NOTIFY_SOCKET", "TOVRA_PPROF",
                   "TOVRA_PASSPHRASE", "TOVRA_ALLOW_PRIVATE_CIDRS"}) {
      env_.UnsetEnv(v);
    }
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    drops::ResetDefaultForTesting();
    paths::ResetCacheForTest();
  }
  static std::string LogText() {
    std::string all;
    for (const auto& l : log::RecentLines(300)) all += l + "\n";
    return all;
  }

  testutil::TempEnv env_;
};

TEST_F(PprofListenerTest, ServesTheRouterOnTheGivenLoopbackAddressUntilStopped) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto server = StartPprofListener(addr, ServePprof, task::Background());
  ASSERT_NE(server, nullptr) << LogText();
  EXPECT_THAT(LogText(), HasSubstr("pprof listening on " + addr));

  const std::string index = Get(port, "/debug/pprof/");
  EXPECT_THAT(index, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(index, HasSubstr("\r\n\r\n/debug/pprof/\n"));
  EXPECT_THAT(Get(port, "/debug/pprof/heap"), StartsWith("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_THAT(Get(port, "/elsewhere"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  server->Stop();
  EXPECT_EQ(Get(port, "/debug/pprof/"), "");
}

TEST_F(PprofListenerTest, AnAddressItCannotServeIsLoggedAndNothingListens) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  auto first = StartPprofListener(busy, ServePprof, task::Background());
  ASSERT_NE(first, nullptr);
  struct Case {
    std::string addr;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:" + std::to_string(port),
       "pprof server error: httpserve: listen address \"0.0.0.0:" + std::to_string(port) +
           "\" is not a loopback address"},
      {"192.0.2.7:6060", "pprof server error: httpserve: listen address \"192.0.2.7:6060\" is not a loopback address"},
      {busy, "pprof server error: listen tcp " + busy + ": bind: Address already in use"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    log::ResetForTesting();
    EXPECT_EQ(StartPprofListener(tc.addr, ServePprof, task::Background()), nullptr);
    EXPECT_THAT(LogText(), HasSubstr(tc.warning));
    // Only a loopback address is ever announced.
    EXPECT_EQ(LogText().find("pprof listening on") != std::string::npos, tc.addr == busy);
  }
}

// The whole daemon, built from its words and the environment, run until a
// stop event: the listener exists exactly when TOVRA_PPROF is "1" outside
// the container profile, and goes away with the run.
TEST_F(PprofListenerTest, TheDaemonListensOnlyWhenTheSwitchIsOnOutsideTheContainerProfile) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  struct Case {
    std::string pprof;  // "" unset
    std::vector<std::string> args;
    bool listens;
  };
  const std::vector<Case> cases = {
      {"1", {}, true},
      {"1", {"--profile", "laptop"}, true},
      {"", {}, false},
      {"true", {}, false},
      {"1 ", {}, false},
      {"1", {"--profile", "container"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("TOVRA_PPROF=" + tc.pprof + (tc.args.empty() ? "" : " " + tc.args[1]));
    log::ResetForTesting();
    if (tc.pprof.empty()) {
      env_.UnsetEnv("TOVRA_PPROF");
    } else {
      env_.SetEnv("TOVRA_PPROF", tc.pprof);
    }
    const int port = FreePort();
    ASSERT_GT(port, 0);
    StopEventQueue stops(kStopEventCapacity);
    std::ostringstream out, err;
    DaemonOptions o;
    o.version = "v-test";
    o.out = &out;
    o.err = &err;
    o.load_config = [](std::string_view) -> Result<cloud::DaemonConfig> { return cloud::DaemonConfig{}; };
    o.host_network = [](std::optional<bool>) { return netdetect::HostAddress{}; };
    o.stop_events = &stops;
    o.pprof_addr = "127.0.0.1:" + std::to_string(port);
    // The forward proxy listens too: on a free port of its own, not 9090.
    std::vector<std::string> args = tc.args;
    const int proxy_port = FreePort();
    ASSERT_GT(proxy_port, 0);
    args.insert(args.end(), {"--port", std::to_string(proxy_port)});
    auto app = NewDaemonApp(args, o);
    ASSERT_TRUE(app) << app.error().Text();

    int code = -1;
    std::thread run([&] { code = (*app)->Run(); });
    ASSERT_TRUE((*app)->TeardownReady().WaitFor(10s));
    const std::string answer = Get(port, "/debug/pprof/cmdline");
    if (tc.listens) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(LogText(), HasSubstr("pprof listening on 127.0.0.1:" + std::to_string(port)));
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_THAT(LogText(), Not(HasSubstr("pprof listening")));
    }
    ASSERT_EQ(stops.TrySend(StopEvent{.signo = SIGTERM}), task::SendResult::kSent);
    run.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Get(port, "/debug/pprof/cmdline"), "");
    (*app)->parts().drop_counter->Stop();
  }
}

}  // namespace
}  // namespace tovra::daemon
