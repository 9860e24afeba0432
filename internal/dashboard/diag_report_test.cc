#include "internal/dashboard/diag_report.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/dashboard/http_server.h"
#include "internal/json/document.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::dashboard {
namespace {

namespace fs = std::filesystem;

class DiagReportTest : public ::testing::Test {
 protected:
  // A stand-in for the daemon's /health with the given answer.
  int ServeHealth(int status, std::string body) {
    srv_ = std::make_unique<HTTPServer>([status, body](Request&, ResponseWriter& w) {
      w.WriteHeader(status);
      w.Write(body);
    });
    EXPECT_TRUE(srv_->Listen("127.0.0.1", 0));
    srv_->Serve();
    return srv_->Port();
  }
  DiagSources Sources() {
    DiagSources s;
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772370309)); };
    s.process_alive = [](std::string_view) { return false; };
    s.posture = [] { return std::string(R"({"proxy_configured":false,"update_channel":"mdm"})"); };
    s.log_file = env_.Path("logs/tovra.log").string();
    s.crash_dirs = std::vector<std::string>{};
    return s;
  }
  testutil::TempEnv env_;
  std::unique_ptr<HTTPServer> srv_;
};

TEST_F(DiagReportTest, TheHealthBodyIsEmbeddedWithTheForwarderBacklog) {
  const int port = ServeHealth(200, R"({"status":"healthy","forwarder":{"buffer_len":7}})");
  const DiagReport r = CollectDiag(port, false, Sources());
  EXPECT_EQ(r.timestamp, "2026-03-01T13:05:09Z");
  EXPECT_TRUE(r.daemon_alive);
  EXPECT_EQ(r.daemon_error, "");
  EXPECT_EQ(r.forwarder_queue_depth, 7);
  auto text = EncodeDiagReport(r);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("\"daemon_health\": {\n    \"status\": \"healthy\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"last_logs\": null"), std::string::npos);
  EXPECT_EQ(text->find("recent_crash_reports"), std::string::npos);
  EXPECT_EQ(text->find("daemon_error"), std::string::npos);
  EXPECT_NE(text->find("\"tamper\": {\n    \"proxy_configured\": false,\n    \"update_channel\": \"mdm\"\n  }"),
            std::string::npos)
      << *text;
}

TEST_F(DiagReportTest, HealthAnswersThatCannotBeEmbeddedStillGiveAReport) {
  struct Case {
    int status;
    std::string body;
    bool alive;
    std::string error_part;
  };
  const Case cases[] = {
      {200, "<html>not json</html>", true, "not JSON"},
      {200, "", false, "empty body"},
      {500, "{}", false, "HTTP 500 from /health"},
      {200, std::string(kDiagHealthCap + 1, ' '), true, "over 16777216 bytes"},
  };
  for (const Case& c : cases) {
    const int port = ServeHealth(c.status, c.body);
    const DiagReport r = CollectDiag(port, false, Sources());
    EXPECT_EQ(r.daemon_alive, c.alive) << c.error_part;
    EXPECT_NE(r.daemon_error.find(c.error_part), std::string::npos) << r.daemon_error;
    EXPECT_EQ(r.daemon_health, "") << c.error_part;
    auto text = EncodeDiagReport(r);
    ASSERT_TRUE(text) << c.error_part << ": " << text.error().Text();
    EXPECT_TRUE(json::Parse(*text)) << c.error_part;
    srv_.reset();
  }
}

TEST_F(DiagReportTest, NoDaemonGivesTheTransportErrorAndAProcessProbeMayStillFindIt) {
  const int port = testutil::FreeLoopbackPort();
  DiagReport r = CollectDiag(port, false, Sources());
  EXPECT_FALSE(r.daemon_alive);
  EXPECT_NE(r.daemon_error.find("127.0.0.1:" + std::to_string(port) + "/health"), std::string::npos)
      << r.daemon_error;
  DiagSources s = Sources();
  s.process_alive = [](std::string_view name) { return name == "tovra"; };
  r = CollectDiag(port, false, s);
  EXPECT_TRUE(r.daemon_alive);
  EXPECT_FALSE(r.ne_alive);
  EXPECT_EQ(r.daemon_error.rfind("process alive but /health unreachable: ", 0), 0u) << r.daemon_error;
}

TEST_F(DiagReportTest, LogLinesOnlyWhenAskedTheLastFifty) {
  std::string log;
  for (int i = 1; i <= 60; ++i) log += "line " + std::to_string(i) + "\n";
  testutil::WriteFile(env_.Path("logs/tovra.log"), log);
  const int port = testutil::FreeLoopbackPort();
  EXPECT_FALSE(CollectDiag(port, false, Sources()).last_logs.has_value());
  const DiagReport r = CollectDiag(port, true, Sources());
  ASSERT_TRUE(r.last_logs.has_value());
  ASSERT_EQ(r.last_logs->size(), 50u);
  EXPECT_EQ(r.last_logs->front(), "line 11");
  EXPECT_EQ(r.last_logs->back(), "line 60");
}

TEST(TailLogFile, LinksAndMissingFilesGiveNothing) {
  testutil::TempEnv env;
  testutil::WriteFile(env.Path("real.log"), "a\nb\n");
  fs::create_symlink(env.Path("real.log"), env.Path("link.log"));
  EXPECT_EQ(TailLogFile(env.Path("real.log").string(), 50), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(TailLogFile(env.Path("link.log").string(), 50).empty());
  EXPECT_TRUE(TailLogFile(env.Path("none.log").string(), 50).empty());
}

TEST(RecentCrashReports, TheLastThreeOfBothFoldersInOrder) {
  testutil::TempEnv env;
  const fs::path user = env.Path("user"), sys = env.Path("system");
  for (const char* n : {"TovraNetworkExtension-1.ips", "TovraNetworkExtension-2.ips", "Other.ips",
                        "TovraNetworkExtension-3.ips", "TovraNetworkExtension-4.ips"}) {
    testutil::WriteFile(user / n, "x");
  }
  for (const char* n : {"TovraNetworkExtension-a.ips", "TovraNetworkExtension-b.ips", "TovraNetworkExtension-c"}) {
    testutil::WriteFile(sys / n, "x");
  }
  const auto got = RecentCrashReports({user.string(), env.Path("missing").string(), sys.string()},
                                      kCrashReportFilter, kDiagCrashReports);
  EXPECT_EQ(got, (std::vector<std::string>{(sys / "TovraNetworkExtension-a.ips").string(),
                                           (sys / "TovraNetworkExtension-b.ips").string(),
                                           (sys / "TovraNetworkExtension-c").string()}));
}

TEST(IsProcessAlive, ThisBuildStartsNoProbe) {
  for (const char* n : {"tovra", "TovraNetworkExtension", "TovraEndpointExtension", "bash"}) {
    EXPECT_FALSE(IsProcessAlive(n)) << n;
  }
}

}  // namespace
}  // namespace tovra::dashboard
