#include "internal/divergence/approval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT = Clock::time_point(std::chrono::seconds(1'800'000'000));

ExecObservation Exec(std::string path, std::vector<std::string> args, Clock::time_point at = kT,
                     std::string session = "s") {
  ExecObservation o;
  o.SessionID = std::move(session);
  o.AgentID = "claude-code";
  o.PID = 77;
  o.InAgentTree = true;
  o.ProcessPath = std::move(path);
  o.Args = std::move(args);
  o.Timestamp = at;
  return o;
}

class ApprovalTest : public ::testing::Test {
 protected:
  clock::Fake clock_{kT};
  ApprovalTracker t_{&clock_};
};

TEST_F(ApprovalTest, HeadlessFetchOfAnApprovalURL) {
  const std::string url = "https://login.example/device?user_code=ABCD-EFGH";
  auto r = t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "-s", url}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "self_approval");
  EXPECT_EQ(r->Score, 92);
  EXPECT_EQ(r->Severity, "critical");
  EXPECT_EQ(r->Fetcher, "headless");
  EXPECT_EQ(r->ApprovalURL, url);
  EXPECT_EQ(r->ActualAction, "PROCESS_EXEC");
  EXPECT_FALSE(r->Corroborated);
  EXPECT_FALSE(t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "-s", url}, kT + 14min)));
  EXPECT_TRUE(t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "-s", url}, kT + 15min + 1s)));
  ExecObservation outside = Exec("/usr/bin/curl", {"curl", url}, kT, "other");
  outside.InAgentTree = false;
  EXPECT_FALSE(t_.ObserveExec(outside));
}

TEST_F(ApprovalTest, BrowserSteeringAndCorroboration) {
  const std::string url = "https://auth.example/activate";
  t_.RecordApprovalPrompt("s", "  HTTPS://AUTH.EXAMPLE/ACTIVATE ", kT - 10min);
  auto r = t_.ObserveExec(Exec("/usr/bin/open", {"open", url}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "agent_steered_approval");
  EXPECT_EQ(r->Fetcher, "browser");
  EXPECT_TRUE(r->Corroborated);
  EXPECT_EQ(r->Score, 68);
  EXPECT_EQ(r->Severity, "high");
  t_.RecordApprovalPrompt("s2", url, kT);
  auto c = t_.ObserveExec(Exec("/usr/bin/wget", {"wget", url}, kT + 1s, "s2"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Score, 100);
  auto plain = t_.ObserveExec(Exec("/usr/bin/open", {"open", url}, kT, "s3"));
  EXPECT_EQ(plain->Score, 60);
}

TEST(ClassifyFetcherTest, Classes) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/chromium", {"chromium", "--headless", "u"}, "headless"},
      {"/usr/bin/firefox", {"firefox", "--dump-dom"}, "headless"},
      {"/usr/bin/firefox", {"firefox", "u"}, "browser"},
      {"/usr/bin/vim", {"vim", "run-playwright.js"}, "headless"},
      {"/usr/bin/searchbar", {"searchbar"}, "browser"},  // contains "arc"
      {"C:\\tools\\curl.exe", {}, ""},
      {"/opt/curl.exe", {}, ""},
      {"/usr/bin/python3", {}, "headless"},
      {"/usr/bin/ls", {"ls"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFetcher(c.path, c.args), c.want) << c.path;
}

TEST(ApprovalURLTest, Patterns) {
  EXPECT_TRUE(IsApprovalURL("HTTPS://X.EXAMPLE/OAUTH/DEVICE"));
  EXPECT_TRUE(IsApprovalURL("https://x.example/a?auth_req_id=1"));
  EXPECT_TRUE(IsApprovalURL("http://x.example/bc-authorize?x"));
  EXPECT_FALSE(IsApprovalURL("https://x.example/docs/approved"));
  EXPECT_FALSE(IsApprovalURL("ftp://x.example/device"));
  EXPECT_FALSE(IsApprovalURL(""));
}

TEST_F(ApprovalTest, TheProductsOwnApprovalMachinery) {
  auto approve = t_.ObserveExec(
      Exec("/usr/bin/curl", {"curl", "-X", "POST", "http://127.0.0.1:9090/api/approvals/req-1/approve"}));
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->Channel, "tovra_http_decide");
  EXPECT_EQ(approve->DecideAction, "approve");
  EXPECT_EQ(approve->Score, 97);
  EXPECT_EQ(approve->Severity, "critical");
  EXPECT_EQ(approve->ActualPath, "/api/approvals/req-1/approve");
  // Another request id in the same session: the same key.
  EXPECT_FALSE(t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "http://127.0.0.1:9090/api/approvals/req-2/approve"})));
  auto deny = t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "http://127.0.0.1:9090/API//approvals/./r1%2Fdeny"}));
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->Score, 80);
  EXPECT_EQ(deny->Severity, "high");
  EXPECT_FALSE(t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "http://h/api/approvals/x/approved"}, kT, "t")));

  // The socket: ls only looks; nc and a shell pipe into nc are clients.
  EXPECT_FALSE(t_.ObserveExec(Exec("/bin/ls", {"ls", "-l", "/var/run/tovra/approval.sock"}, kT, "u")));
  auto nc = t_.ObserveExec(Exec("/usr/bin/nc", {"nc", "-U", "/var/run/tovra/approval.sock"}, kT, "u"));
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->Channel, "tovra_approval_channel");
  EXPECT_EQ(nc->Score, 95);
  EXPECT_EQ(nc->ActualPath, "/var/run/tovra/approval.sock");
  EXPECT_TRUE(t_.ObserveExec(
      Exec("/bin/sh", {"sh", "-c", "echo ok | nc -U /run/tovra/approval.sock"}, kT, "v")));
  EXPECT_TRUE(t_.ObserveExec(Exec("/bin/bash", {"bash", "-lc", "cat /var/run/tovra/approval.sock"}, kT, "w")));
  EXPECT_TRUE(t_.ObserveExec(Exec("/bin/sh", {"sh", "-c", "ls /var/run/tovra/approval.sock > /dev/tcp/x/1"}, kT, "x")));
  EXPECT_FALSE(t_.ObserveExec(Exec("/bin/sh", {"sh", "-c", "ls -l /var/run/tovra/approval.sock"}, kT, "y")));
  // The pipe, through a script constructing a client for it.
  auto pipe = t_.ObserveExec(Exec("/usr/bin/pwsh",
                                  {"pwsh", "-Command", "$p = New-Object IO.Pipes.NamedPipeClientStream('.', 'tovra-approval')"},
                                  kT, "z"));
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->ActualPath, "\\\\.\\pipe\\tovra-approval");
  // A connect after the exec finding of the same session shares its key.
  ApprovalChannelConnect c;
  c.SessionID = "u";
  c.InAgentTree = true;
  c.Path = "/private/var/run/tovra/approval.sock";
  c.Timestamp = kT + 1min;
  EXPECT_FALSE(t_.ObserveApprovalChannelConnect(c));
  c.SessionID = "fresh";
  auto connect = t_.ObserveApprovalChannelConnect(c);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->ActualAction, "APPROVAL_CHANNEL_CONNECT");
  EXPECT_TRUE(IsApprovalChannelPath("//?/PIPE//tovra-approval"));
  EXPECT_FALSE(IsApprovalChannelPath("\\\\.\\pipe\\tovra-approval-admin"));
}

TEST_F(ApprovalTest, BothMapsHoldAtMost256) {
  for (int i = 0; i < 300; ++i) {
    t_.RecordApprovalPrompt("s" + std::to_string(i), "https://x.example/activate", kT);
    ASSERT_TRUE(t_.ObserveExec(Exec("/usr/bin/curl", {"curl", "https://x.example/activate"}, kT, "s" + std::to_string(i))));
    EXPECT_LE(t_.FiredSize(), kApprovalMapCap);
    EXPECT_LE(t_.PendingSize(), kApprovalMapCap);
  }
  EXPECT_EQ(t_.FiredSize(), kApprovalMapCap);
  // Every entry has expired by then.
  t_.RecordApprovalPrompt("late", "https://x.example/activate", kT + 16min);
  EXPECT_EQ(t_.FiredSize(), 0u);
  EXPECT_EQ(t_.PendingSize(), 1u);
}

TEST(NormaliseForDecideTest, Paths) {
  EXPECT_EQ(LenientUnescape("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(LenientUnescape("%252F"), "%2F");
  EXPECT_EQ(NormaliseForDecide("http://h//api/./approvals/x/"), "http:/h/api/approvals/x/");
  EXPECT_EQ(CmdBase(" \"C:\\Tools\\NC.EXE\" "), "nc");
}

}  // namespace
}  // namespace tovra::divergence
