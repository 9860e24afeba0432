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

constexpr uid_t kNobody = 65534;
constexpr std::string_view kPipe = "\\\\.\\pipe\\tovra-hook";

std::string CutSample() {
  std::string s = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  const std::string desc = "Run the command the test asked for";
  const std::size_t at = s.find(desc);
  if (at != std::string::npos) s.replace(at, desc.size(), "Run the comm" + std::string(hookwire::kTruncatedMarker));
  return s;
}

// One POST written on a fresh loopback connection; the whole answer.
std::string RawPost(int port, const std::string& path, const std::vector<std::string>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

class ApprovalDenyOverHTTP : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hook under another uid";
    env_.SetEnv("TOVRA_HOOK_SOCKET", std::string(kPipe));
    sock_ = hookpipe::SocketPath(kPipe);
    env_.SetEnv("TOVRA_HOOK_ENFORCE", "1");
    env_.UnsetEnv("TOVRA_SCOPE_COMPILER");
    env_.UnsetEnv("TOVRA_APPROVAL_BROKER");
    paths::ResetCacheForTest();
    testutil::WriteFile(env_.Path("ProgramFiles/ClaudeCode/managed-settings.json"),
                        R"({"allowManagedHooksOnly":true,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                        R"({"type":"command","command":"tovra-hook --claude --enforce --hold-budget=20","timeout":35}]}]}})");
    for (const char* d : {"", "ProgramData", "ProgramFiles", "ProgramFiles/ClaudeCode", "home", "hookio"}) {
      std::filesystem::create_directories(env_.Path(d));
      ASSERT_EQ(::chmod(env_.Path(d).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(env_.Path("ProgramFiles/ClaudeCode/managed-settings.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(spool_.c_str(), 0777), 0);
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
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }

  HookRun RunHook(const std::string& input, const std::function<void(pid_t)>& during) {
    const auto in = env_.Path("hookio/in.json"), out = env_.Path("hookio/out"), err = env_.Path("hookio/err");
    testutil::WriteFile(in, input);
    testutil::WriteFile(out, "");
    testutil::WriteFile(err, "");
    for (const auto& p : {in, out, err}) EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
    const std::vector<std::string> args = {TOVRA_HOOK_BINARY, "--claude", "--enforce", "--hold-budget=20", "--socket",
                                           std::string(kPipe)};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY), e = ::open(err.c_str(), O_WRONLY);
      if (i < 0 || o < 0 || e < 0) ::_exit(120);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
    HookRun r;
    if (pid < 0) return r;
    during(pid);
    r.code = testutil::WaitExit(pid, 40s);
    r.out = testutil::ReadFile(out);
    r.err = testutil::ReadFile(err);
    return r;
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
