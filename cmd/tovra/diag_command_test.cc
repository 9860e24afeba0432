#include "cmd/tovra/diag_command.h"

#include <atomic>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/http_server.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

class DiagCommand : public ::testing::Test {
 protected:
  // A stand-in daemon: /api/diag answers diag_status with diag_body, /health
  // a small record; counts the diag requests and remembers their header.
  void Serve(int diag_status, std::string diag_body) {
    srv_ = std::make_unique<dashboard::HTTPServer>(
        [this, diag_status, diag_body](dashboard::Request& req, dashboard::ResponseWriter& w) {
          if (req.path == "/api/diag") {
            ++diag_calls_;
            auth_ = req.Header("Authorization");
            w.WriteHeader(diag_status);
            w.Write(diag_body);
            return;
          }
          w.Write(R"({"status":"healthy"})");
        });
    ASSERT_TRUE(srv_->Listen("127.0.0.1", 0));
    srv_->Serve();
    port_ = srv_->Port();
  }
  struct Out {
    int code;
    std::string out, err;
  };
  Out Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    Streams io{in, out, err};
    DiagCommandSources s;
    s.token_file = token_file_.string();
    s.collect.process_alive = [](std::string_view) { return false; };
    s.collect.posture = [] { return std::string(R"({"update_channel":"mdm"})"); };
    s.collect.log_file = env_.Path("tovra.log").string();
    s.collect.crash_dirs = std::vector<std::string>{};
    const int code = RunDiag(args, io, s);
    return {code, out.str(), err.str()};
  }

  testutil::TempEnv env_;
  std::filesystem::path token_file_ = env_.Path("data/dashboard-token");
  std::unique_ptr<dashboard::HTTPServer> srv_;
  int port_ = 0;
  std::atomic<int> diag_calls_{0};
  std::string auth_;
};

TEST_F(DiagCommand, WithoutAUsableTokenNoRouteIsAskedAndTheLocalReportPrints) {
  Serve(200, "{\"from\":\"daemon\"}\n");
  testutil::WriteFile(env_.Path("tovra.log"), "one\ntwo\n");
  for (const char* content : {"", " \n\t"}) {
    testutil::WriteFile(token_file_, content);
    const Out r = Run({"--api-port", std::to_string(port_)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(diag_calls_.load(), 0);
    EXPECT_THAT(r.out, HasSubstr("\"daemon_health\": {\n    \"status\": \"healthy\"\n  }"));
    EXPECT_THAT(r.out, HasSubstr("\"last_logs\": [\n    \"one\",\n    \"two\"\n  ]"));
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST_F(DiagCommand, ARouteThatDoesNotAnswer200GivesTheLocalReport) {
  testutil::WriteFile(token_file_, "tok\n");
  for (int status : {500, 501, 404}) {
    Serve(status, "{\"error\":\"x\"}\n");
    const Out r = Run({"--api-port", std::to_string(port_)});
    EXPECT_EQ(r.code, 0) << status;
    EXPECT_EQ(diag_calls_.load(), 1) << status;
    EXPECT_EQ(auth_, "Bearer tok");
    EXPECT_THAT(r.out, HasSubstr("\"daemon_alive\": true")) << status;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("x\"}")));
    diag_calls_ = 0;
    srv_.reset();
  }
}

TEST_F(DiagCommand, TheDaemonsReportIsCopiedUnchanged) {
  testutil::WriteFile(token_file_, "tok\n");
  const std::string report = "{\n  \"last_logs\": [\n    \"daemon line\"\n  ]\n}\n";
  Serve(200, report);
  const Out r = Run({"--api-port", std::to_string(port_)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, report);
}

TEST_F(DiagCommand, PortArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_part, err_part;
  };
  const int free_port = testutil::FreeLoopbackPort();
  const Case cases[] = {
      {{"--api-port", "abc"}, 1, "", "tovra diag: --api-port \"abc\" is not a number: "},
      {{"--api-port", std::to_string(free_port) + "x"}, 0, "127.0.0.1:" + std::to_string(free_port) + "/health", ""},
      {{"--api-port", "1", "--api-port", std::to_string(free_port)}, 0, "127.0.0.1:" + std::to_string(free_port), ""},
      {{"--api-port"}, 0, "\"timestamp\"", ""},
      {{"--api-port=1"}, 0, "\"timestamp\"", ""},
  };
  for (const Case& c : cases) {
    const Out r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.out_part.empty()) EXPECT_THAT(r.out, HasSubstr(c.out_part));
    if (!c.err_part.empty()) EXPECT_THAT(r.err, HasSubstr(c.err_part));
  }
}

}  // namespace
}  // namespace tovra::cmd
