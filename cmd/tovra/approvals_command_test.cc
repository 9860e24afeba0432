#include "cmd/tovra/approvals_command.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tovra/approvals_startup.h"
#include "cmd/tovra/entry.h"
#include "internal/approval/pipe/admin.h"
#include "internal/approval/pipe/enrollment_book.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

namespace ap = approval::pipe;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Approvals(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Streams io{in, out, err};
  const int code = Main(args, io);
  return {code, out.str(), err.str()};
}

class ApprovalsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    SetGrantStepForTesting([](Streams&) {});
  }
  void Serve() {
    auto ln = ap::ListenAdmin(ap::kAdminPipe);
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    server_.book = &book_;
    server_.on_approve = [this](const ap::Offer& o) { approved_.push_back(o.fingerprint); };
    serving_ = std::thread([this] { server_.Serve(*ln_); });
    ASSERT_TRUE(ap::RecordServiceProcess(ap::kServiceName));
  }
  void TearDown() override {
    if (ln_) {
      (void)ln_->Close();
      serving_.join();
    }
  }
  testutil::TempEnv env_;
  ap::EnrollmentBook book_;
  ap::AdminServer server_;
  std::unique_ptr<ap::Listener> ln_;
  std::thread serving_;
  std::vector<std::string> approved_;
};

TEST_F(ApprovalsCommandTest, OffersAndLaunchHelpers) {
  Serve();
  Outcome none = Approvals({"approvals", "offers"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "(no keys waiting)\n");
  book_.RecordOffer("1000", "alice", "3", "ES256", "pub");
  Outcome one = Approvals({"approvals", "offers", "--yes"});
  EXPECT_EQ(one.code, 0);
  EXPECT_TRUE(one.out.starts_with("  " + ap::Fingerprint("pub") + "  ES256  session=3  alice  1000  offered=")) << one.out;
  Outcome refused = Approvals({"approvals", "launch-helpers"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "tovra approvals launch-helpers: no helper launcher (approvals off, or TovraTray.exe not installed)\n");
  server_.launch = [] { return 2; };
  Outcome launched = Approvals({"approvals", "launch-helpers"});
  EXPECT_EQ(launched.code, 0);
  EXPECT_EQ(launched.out, "started 2 helper(s)\n");
}

TEST_F(ApprovalsCommandTest, EnrollWithYesPinsTheOneOffer) {
  Serve();
  book_.RecordOffer("1000", "alice", "3", "ES256", "pub");
  Outcome r = Approvals({"approvals", "enroll", "--user", "1000", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "User:        alice (1000)\nSession:     3\nKey:         ES256\nFingerprint: " + ap::Fingerprint("pub") +
                       "\n\nCompare the fingerprint with the one the Tovra tray shows for this user.\n"
                       "Approved. The tray reconnects and the key is pinned on its next hello (the daemon logs "
                       "APPROVAL_KEY_ENROLLED).\n");
  EXPECT_EQ(approved_, std::vector<std::string>{ap::Fingerprint("pub")});
  Outcome again = Approvals({"approvals", "enroll", "--yes"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "No Tovra tray has offered a key that matches. Open the Tovra tray in the user's session (it offers its key "
            "when it connects), then run this again.\n");
}

TEST_F(ApprovalsCommandTest, TwoOffersNeedAFingerprint) {
  Serve();
  book_.RecordOffer("1000", "alice", "3", "ES256", "one");
  book_.RecordOffer("1000", "alice", "4", "ES256", "two");
  Outcome r = Approvals({"approvals", "enroll", "--user=1000", "--yes"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("More than one key is waiting. Choose one with --fingerprint:\n  ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
  std::string upper = ap::Fingerprint("two");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome pick = Approvals({"approvals", "enroll", "--fingerprint", upper, "--yes"});
  EXPECT_EQ(pick.code, 0) << pick.err;
  EXPECT_EQ(approved_, std::vector<std::string>{ap::Fingerprint("two")}) << "sent as listed";
}

TEST_F(ApprovalsCommandTest, TheConfirmationAnswer) {
  Serve();
  struct Case {
    std::string input;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"", 1}, {"n\n", 1}, {"nope\n", 1}, {" Y \n", 0}, {"yes", 0}}) {
    book_.RecordOffer("1000", "alice", "3", "ES256", "pub");
    Outcome r = Approvals({"approvals", "enroll"}, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_NE(r.out.find("Pin this key so this user can approve held actions with Windows Hello? [y/N] "),
              std::string::npos);
    if (c.code == 1) EXPECT_TRUE(r.out.ends_with("Not pinned.\n")) << c.input;
  }
  EXPECT_EQ(approved_.size(), 2u);
}

TEST_F(ApprovalsCommandTest, NoDaemonAndUsage) {
  Outcome down = Approvals({"approvals", "offers"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("tovra approvals offers: approvalpipe: dial " +
                                    hookpipe::SocketPath("\\\\.\\pipe\\tovra-approval-admin") + ": "))
      << down.err;
  Outcome flag = Approvals({"approvals", "enroll", "--nope"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err,
            "flag provided but not defined: -nope\n"
            "Usage of tovra approvals enroll:\n"
            "  -fingerprint string\n    \tenroll: the key fingerprint the Tovra tray shows\n"
            "  -user string\n    \tenroll: the user SID whose offered key to pin\n"
            "  -yes\n    \tenroll: do not ask for confirmation\n");
  Outcome missing = Approvals({"approvals", "enroll", "--user"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(missing.err.starts_with("flag needs an argument: -user\n"));
}

TEST(ApprovalsAdminTest, RefusedOnThisPlatform) {
  SetGrantStepForTesting([](Streams&) {});
  const std::string refusal =
      " not available on Windows yet \u2014 the daemon cannot verify who wrote a request file there, so it refuses "
      "them. Use `tovra approvals offers|enroll` for Windows keys.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"approvals", "list", "--json"}, 1, "tovra approvals list:" + refusal},
           {{"approvals", "list", "extra"}, 2, "usage: tovra approvals list [--json]\n"},
           {{"approvals", "reset-key"}, 2, "usage: tovra approvals reset-key [--timeout 10s] <console-user>\n"},
           {{"approvals", "reset-key", std::string(257, 'u')}, 2, "tovra approvals reset-key: invalid user name\n"},
           {{"approvals", "reset-key", "  "}, 2, "tovra approvals reset-key: empty user\n"},
           {{"approvals", "reset-key", "--timeout", "3s", "alice"}, 1, "tovra approvals reset-key:" + refusal},
       }) {
    Outcome r = Approvals(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  Outcome bad = Approvals({"approvals", "list", "--timeout", "soon"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"soon\" for flag -timeout: parse error\nUsage of tovra approvals list:\n"))
      << bad.err;
  EXPECT_NE(bad.err.find("  -timeout duration\n    \thow long to wait for the daemon's answer (default 10s)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tovra::cmd
