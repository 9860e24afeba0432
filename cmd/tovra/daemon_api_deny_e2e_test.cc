// End to end: a Claude Code call held by the built daemon (its input was
// cut, so the daemon cannot examine it) while the tray helper's stand-in is
// shown the request and decides nothing; a local page denies it through the
// local API: GET /api/approvals gives the request and the CSRF token, POST
// /api/approvals/{id}/deny with a localhost Origin and that token denies
// it, and the hook prints the deny. The hook runs as an unprivileged user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/held_call_fixture.h"
#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"
#include "pkg/hookwire/bound.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::tovra::cmd::testing::HookRun;

using testing::CutSample;
using testing::kPipe;

// One POST written on a fresh loopback connection; the whole answer.
std::string RawPost(int port, const std::string& path, const std::vector<std::string>& headers) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return testing::RawHTTP(port, req, 20s);
}

class ApprovalDenyOverHTTP : public testing::HeldCallE2E {
 protected:
  void SetUp() override {
    HeldCallE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace fs = std::filesystem;
    fs::create_directories(env_.Path("ProgramData/Tovra/platform"));
    fs::create_directories(standin_);
    fs::create_directories(bin_);
    for (const fs::path& d : {env_.Path("ProgramData/Tovra"), bin_}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(standin_.c_str(), 0777), 0);
    testutil::WriteFile(env_.Path("ProgramData/Tovra/platform/sessions.table"), "65534 65534 console unlocked\n");
    testutil::LinkOrCopy(TOVRA_BINARY, bin_ / "tovra");
    fs::copy_file(TOVRA_TRAY_STANDIN, bin_ / "tovra-tray");
    for (const char* p : {"tovra", "tovra-tray"}) ASSERT_EQ(::chmod((bin_ / p).c_str(), 0755), 0);
    testutil::WriteFile(cfg_, "log_level: debug\n");
  }
  HookRun Cli(const std::vector<std::string>& args) {
    testutil::WriteFile(env_.Path("cli.in"), "");
    HookRun r;
    r.code = testutil::RunWithInput((bin_ / "tovra").string(), args, env_.Path("cli.in"), env_.Path("cli.out"),
                                    env_.Path("cli.err"), 20s);
    r.out = testutil::ReadFile(env_.Path("cli.out"));
    r.err = testutil::ReadFile(env_.Path("cli.err"));
    return r;
  }
  std::string HelperLog() {
    return std::filesystem::exists(standin_ / "log") ? testutil::ReadFile(standin_ / "log") : std::string();
  }
  std::string Diag() { return Diagnose() + "\nstand-in: " + HelperLog(); }

  std::filesystem::path bin_ = env_.Path("bin"), standin_ = env_.Path("ProgramData/tray-standin");
  std::filesystem::path cfg_ = env_.Path("config.yaml");
  int api_port_ = testutil::FreeLoopbackPort();
};

TEST_F(ApprovalDenyOverHTTP, ALocalPageDeniesAHeldCallWithOriginAndTheCSRFToken) {
  ASSERT_TRUE(StartBinary((bin_ / "tovra").string(),
                          {"daemon", "--config", cfg_.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
                           "--api-port", std::to_string(api_port_)}))
      << Diag();
  ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "welcome enrolled=false", 20s)) << Diag();
  const HookRun offers = Cli({"approvals", "offers"});
  ASSERT_EQ(offers.code, 0) << offers.err << Diag();
  const std::size_t at = offers.out.find("  ES256  session=65534");
  ASSERT_NE(at, std::string::npos) << offers.out;
  ASSERT_GE(at, 64u);
  const HookRun enroll =
      Cli({"approvals", "enroll", "--user", "65534", "--fingerprint", offers.out.substr(at - 64, 64), "--yes"});
  ASSERT_EQ(enroll.code, 0) << enroll.err << Diag();
  ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "welcome enrolled=true", 20s)) << Diag();
  testutil::WriteFile(standin_ / "decision", "none\n");

  std::string token = testutil::ReadFile(env_.Path("ProgramData/Tovra/data/dashboard-token"));
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_EQ(token.size(), 64u);

  std::string id, csrf, deny_answer;
  const HookRun r = RunHook(CutSample(), [&](pid_t) {
    for (int i = 0; i < 1000 && id.empty(); ++i) {
      auto list = dashboard::LoopbackGet(api_port_, "/api/approvals", "Bearer " + token, 5s, 1 << 20);
      if (list && list->status == 200) {
        auto doc = json::Parse(list->body);
        if (doc) {
          csrf = std::string(doc->Root().FindExact("csrf_token")->String());
          auto pending = doc->Root().FindExact("pending");
          if (pending && pending->IsArray() && pending->size() > 0) {
            id = std::string(pending->Elements()[0].FindExact("ID")->String());
          }
        }
      }
      if (id.empty()) std::this_thread::sleep_for(20ms);
    }
    if (id.empty()) return;
    deny_answer = RawPost(api_port_, "/api/approvals/" + id + "/deny",
                          {"Authorization: Bearer " + token, "Origin: http://localhost:5173", "X-Tovra-CSRF: " + csrf});
  });
  ASSERT_FALSE(id.empty()) << Diag();
  EXPECT_EQ(deny_answer.rfind("HTTP/1.1 200", 0), 0u) << deny_answer;
  EXPECT_THAT(deny_answer, HasSubstr(R"({"decision":"deny","method":"http_unauthenticated","status":"ok"})"));
  EXPECT_EQ(r.code, 0) << r.err << Diag();
  EXPECT_THAT(r.out, HasSubstr(R"("permissionDecision":"deny")")) << r.out << Diag();
  // The request is no longer pending: a second deny is refused.
  const std::string again = RawPost(api_port_, "/api/approvals/" + id + "/deny",
                                    {"Authorization: Bearer " + token, "Origin: http://localhost:5173",
                                     "X-Tovra-CSRF: " + csrf});
  EXPECT_EQ(again.rfind("HTTP/1.1 4", 0), 0u) << again;
  ASSERT_EQ(Stop(), 0) << Diag();
}

}  // namespace
}  // namespace tovra::cmd
