#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/approval/pipe/admin.h"
#include "internal/approval/pipe/enrollment_book.h"
#include "internal/approval/pipe/frame.h"
#include "internal/clock/clock.h"
#include "internal/safewrite/safewrite.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::pipe {
namespace {

using namespace std::chrono_literals;

const auto kT0 = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;

std::string Key(int i) { return "key-" + std::to_string(i); }

TEST(EnrollmentBookTest, LimitsOrderAndExpiry) {
  clock::Fake clk(kT0);
  EnrollmentBook b(clk);
  b.RecordOffer("", "x", "1", "ES256", "k");
  b.RecordOffer("1000", "x", "1", "ES256", "");
  EXPECT_TRUE(b.Offers().empty());
  for (int i = 0; i < 65; ++i) {
    b.RecordOffer("1000", "alice", "3", "ES256", Key(i));
    clk.Advance(1ms);
  }
  auto offers = b.Offers();
  ASSERT_EQ(offers.size(), 64u);
  EXPECT_EQ(offers.front().fingerprint, Fingerprint(Key(1))) << "the oldest offer was dropped";

  // The same user and key again: one offer, the later time.
  b.RecordOffer("1000", "alice", "3", "ES256", Key(1));
  offers = b.Offers();
  ASSERT_EQ(offers.size(), 64u);
  EXPECT_EQ(offers.back().fingerprint, Fingerprint(Key(1)));

  // Offers of one instant are listed by fingerprint.
  EnrollmentBook tie(clk);
  for (int i = 0; i < 5; ++i) tie.RecordOffer("1000", "alice", "3", "ES256", Key(i));
  auto t = tie.Offers();
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].fingerprint, t[i].fingerprint);

  clk.Advance(15min + 1s);
  EXPECT_TRUE(b.Offers().empty());
}

TEST(EnrollmentBookTest, ApproveConsumeAndEnroll) {
  clock::Fake clk(kT0);
  EnrollmentBook b(clk);
  EXPECT_FALSE(b.Enroll("1000", "alice", "3", "ES256", "pub", ""));
  const std::string fp = Fingerprint("pub");
  EXPECT_EQ(fp.size(), 64u);
  auto upper = b.Approve("1000", "ABC", "root");
  ASSERT_FALSE(upper);
  std::string upfp = fp;
  for (char& c : upfp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto up = b.Approve("1000", upfp, "root");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(),
            "approvalpipe: no pending offer for that user and fingerprint (ask the tray to reconnect, then list again)");
  auto none = b.Approve("", fp, "root");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "approvalpipe: user SID and fingerprint are both required");
  auto ok = b.Approve("1000", fp, "root");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->display_name, "alice");
  EXPECT_TRUE(b.Offers().empty());
  EXPECT_FALSE(b.Consume("1000", "RS256", "pub")) << "another alg finds nothing";
  auto by = b.Enroll("1000", "alice", "3", "ES256", "pub", "att");
  ASSERT_TRUE(by);
  EXPECT_EQ(*by, "root");
  EXPECT_FALSE(b.Consume("1000", "ES256", "pub")) << "consumed once";

  // An approval not consumed within 10 minutes is gone; the next hello offers.
  b.RecordOffer("1000", "alice", "3", "ES256", "pub");
  ASSERT_TRUE(b.Approve("1000", fp, "root"));
  clk.Advance(10min + 1s);
  EXPECT_FALSE(b.Enroll("1000", "alice", "3", "ES256", "pub", ""));
  EXPECT_EQ(b.Offers().size(), 1u);
}

TEST(AdminAuthorizeTest, Table) {
  struct Case {
    TokenInfo t;
    std::string want;
  };
  const std::string base(kErrNeedsElevation.text);
  for (const Case& c : std::vector<Case>{
           {TokenOf(0, 0), ""},
           {TokenOf(1000, 3), base + " (elevated=false administrators=false)"},
           {TokenInfo{"1000", 3, true, false, true, false}, base + " (elevated=true administrators=false)"},
           {TokenInfo{"1000", 3, true, true, true, false}, ""},
           {TokenInfo{}, base + ": client token unreadable"},
       }) {
    auto st = AuthorizeAdmin(c.t);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.t.user_sid;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_TRUE(Is(st.error(), kErrNeedsElevation));
    }
  }
}

TEST(HelperTokensTest, Table) {
  const TokenInfo good = TokenOf(1000, 3);
  EXPECT_TRUE(CheckHelperTokens("1000", 3, 3, good, good));
  auto imp = CheckHelperTokens("1000", 3, 3, TokenOf(1001, 3), good);
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().Text(),
            "approvalpipe: helper peer: token user/session is not the launched helper's: impersonated token user=1001 "
            "session=3, launched user=1000 session=3");
  auto proc = CheckHelperTokens("1000", 3, 3, good, TokenOf(1000, 4));
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().Text().find("process token user=1000 session=4"), std::string::npos);
  auto pid = CheckHelperTokens("1000", 3, 5, good, good);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Text().ends_with(": pid session 5, launched session 3"));
  EXPECT_FALSE(CheckHelperTokens("1000", 3, 3, good, TokenInfo{"", 3}));
}

class AdminPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    auto ln = ListenAdmin(kAdminPipe);
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    server_.book = &book_;
    server_.logf = [this](const std::string& s) {
      std::lock_guard lock(mu_);
      logs_.push_back(s);
    };
    server_.on_approve = [this](const Offer& o) { approved_ = o.user_sid; };
    serving_ = std::thread([this] { server_.Serve(*ln_); });
    ASSERT_TRUE(RecordServiceProcess(kServiceName));
  }
  void TearDown() override {
    (void)ln_->Close();
    serving_.join();
  }
  // A client that skips the service check.
  std::unique_ptr<Conn> Raw() {
    auto c = Dial(kAdminPipe, 1s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::string Ask(Conn& c, std::string_view body) {
    EXPECT_TRUE(WriteAdminFrame(c, body));
    auto r = ReadAdminFrame(c);
    return r ? *r : r.error().Text();
  }

  testutil::TempEnv env_;
  EnrollmentBook book_;
  AdminServer server_;
  std::unique_ptr<Listener> ln_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::string approved_;
};

TEST_F(AdminPipeTest, ExchangesOnOneConnection) {
  auto c = Raw();
  EXPECT_EQ(Ask(*c, R"({"type":"list"})"), R"({"ok":true})");
  EXPECT_EQ(Ask(*c, R"({"type":"remove"})"), R"({"ok":false,"error":"unknown request type \"remove\""})");
  EXPECT_EQ(Ask(*c, "not json"), R"({"ok":false,"error":"malformed request"})");
  EXPECT_EQ(Ask(*c, R"({"type":"launch_sessions"})"),
            R"j({"ok":false,"error":"no helper launcher (approvals off, or TovraTray.exe not installed)"})j");
  book_.RecordOffer("1000", "alice", "3", "ES256", "pub");
  auto list = Ask(*c, R"({"type":"list"})");
  EXPECT_NE(list.find(Fingerprint("pub")), std::string::npos) << list;
  server_.launch = [] { return 2; };
  EXPECT_EQ(Ask(*c, R"({"type":"launch_sessions"})"), R"({"ok":true,"launched":2})");
}

TEST_F(AdminPipeTest, ClientCallsAndTheImpostorCheck) {
  auto client = DialAdmin(kAdminPipe, kServiceName, 1s);
  ASSERT_TRUE(client) << client.error().Text();
  book_.RecordOffer("1000", "alice", "3", "ES256", "pub");
  auto list = (*client)->Call("list");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->offers.size(), 1u);
  auto bad = (*client)->Call("approve", "1000", "00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "approvalpipe: no pending offer for that user and fingerprint (ask the tray to reconnect, then list again)");
  auto ok = (*client)->Call("approve", "1000", Fingerprint("pub"));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->approved);
  EXPECT_EQ(approved_, "1000");
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(logs_.empty());
    EXPECT_TRUE(logs_.back().starts_with("approval: presence key APPROVED for enrollment user=1000 (alice) alg=ES256"));
    EXPECT_TRUE(logs_.back().ends_with("by=root basis=uac_elevated_admin"));
  }
  (*client)->Close();

  // The recorded service is another process: the client refuses to talk.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(safewrite::WriteFileAtomic(ServicePIDPath(kServiceName), fmt::format("{}\n", other), 0644));
  auto impostor = DialAdmin(kAdminPipe, kServiceName, 1s);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_FALSE(impostor);
  EXPECT_EQ(impostor.error().Text(),
            fmt::format("approvalpipe: \\\\.\\pipe\\tovra-approval-admin is served by pid {}, but service TovraProxy "
                        "runs as pid {} \u2014 refusing to talk to an impostor",
                        ::getpid(), other));
}

TEST_F(AdminPipeTest, RefusedClientGetsOneAnswer) {
  server_.authorize = [](const Conn&) {
    AdminAuthorization a;
    a.token = TokenOf(1000, 3);
    a.refused = AuthorizeAdmin(a.token).error();
    return a;
  };
  auto c = Raw();
  auto r = ReadAdminFrame(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"j({"ok":false,"error":"approvalpipe: this command needs an ELEVATED administrator (run it from a prompt started with \"Run as administrator\"; UAC shows the consent on the secure desktop) (elevated=false administrators=false)"})j");
  auto eof = ReadAdminFrame(*c);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), hookwire::kErrEOF));
}

TEST_F(AdminPipeTest, AnUnprivilegedClientCannotOpenThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto c = DialAdmin(kAdminPipe, kServiceName, 200ms);
    const std::string text = c ? std::string("dialled") : c.error().Text();
    (void)!::write(p[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(got.starts_with(std::string(kErrNeedsElevation.text) + " (approvalpipe: dial")) << got;
  EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
}

TEST_F(AdminPipeTest, FifthConnectionIsClosedWithoutAnswer) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Raw());
    EXPECT_EQ(Ask(*held.back(), R"({"type":"list"})"), R"({"ok":true})");
  }
  auto fifth = Raw();
  fifth->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  auto r = ReadAdminFrame(*fifth);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hookwire::kErrEOF)) << r.error().Text();
}

}  // namespace
}  // namespace tovra::approval::pipe
