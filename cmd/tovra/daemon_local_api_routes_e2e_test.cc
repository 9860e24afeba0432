// End to end: the local API of "tovra daemon" in local mode serves the risk
// check, the debug views over the daemon's own log ring and forward-proxy
// flow budget, the unwired inventory and scoring answers, and the viewer
// page naming the daemon's token file.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DaemonLocalAPIRoutesE2E : public testing::LocalDaemonE2E {
 protected:
  std::string Token() {
    std::string t = testutil::ReadFile(env_.Path("ProgramData/Tovra/data/dashboard-token"));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  dashboard::LoopbackAnswer Get(const std::string& path) {
    auto r = dashboard::LoopbackGet(api_port_, path, "Bearer " + Token(), 10s, 1 << 20);
    EXPECT_TRUE(r) << path << ": " << r.error().Text();
    return r ? *r : dashboard::LoopbackAnswer{};
  }
  std::string Post(const std::string& path, const std::string& body) {
    return testing::RawHTTP(api_port_,
                            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_port_) +
                                "\r\nAuthorization: Bearer " + Token() + "\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                            10s);
  }
  int api_port_ = testutil::FreeLoopbackPort();
};

TEST_F(DaemonLocalAPIRoutesE2E, CheckDebugViewsAndTheViewerPage) {
  ASSERT_TRUE(Start({"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                     std::to_string(api_port_)}))
      << Diagnose();

  const std::string allowed = Post("/api/check", R"({"tool":"Read","arguments":{"file_path":"README.md"}})");
  EXPECT_EQ(allowed.rfind("HTTP/1.1 200", 0), 0u) << allowed;
  EXPECT_THAT(allowed, HasSubstr("\"allowed\":true"));
  const std::string no_tool = Post("/api/check", R"({"arguments":{}})");
  EXPECT_EQ(no_tool.rfind("HTTP/1.1 400", 0), 0u) << no_tool;
  EXPECT_THAT(no_tool, HasSubstr(R"({"error":"tool is required"})"));

  // The proxy's flow budget is wired: counters, not the unwired answer.
  const auto flows = Get("/debug/flows");
  EXPECT_EQ(flows.status, 200);
  EXPECT_THAT(flows.body, HasSubstr("{\"snapshot\":{\"ActiveFlows\":"));
  EXPECT_THAT(flows.body, HasSubstr("\"stuck\":[]"));

  const auto logs = Get("/debug/logs?grep=daemon%20running&format=json");
  EXPECT_EQ(logs.status, 200);
  EXPECT_THAT(logs.body, HasSubstr("daemon running: ")) << logs.body;

  EXPECT_EQ(Get("/api/artifacts").status, 503);
  const auto scoring = Get("/api/cloud/health");
  EXPECT_EQ(scoring.status, 503);
  EXPECT_EQ(scoring.body, "{\"error\":\"cloud API not configured\"}\n");

  auto page = dashboard::LoopbackGet(api_port_, "/viewer", "", 10s, 1 << 20);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<title>Tovra Live Events</title>"));
  json::Writer path;
  path.String(env_.Path("ProgramData/Tovra/data/dashboard-token").string());
  EXPECT_THAT(page->body, HasSubstr("const TOKEN_PATH = " + *path.Finish() + ";"));
  EXPECT_EQ(page->body.find(Token()), std::string::npos);
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
