// End to end: a Claude Code call whose tool input was cut (the input-fidelity
// hold) through the built hook program, run as an unprivileged user with a
// hold budget. Against the built "tovra daemon" with its tray helper's
// stand-in beside it, the helper's decision reaches the hook, and every
// refusal to hold names its cause. Against the daemon's hook listener and
// approval runtime composed in this process (where the waiter's clock can be
// moved), a helper delivery that decides and a hook that goes away at the
// deadline. The tests start their own processes and stop only those.
#include <fcntl.h>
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
#include "internal/approval/breaker/breaker.h"
#include "internal/approval/presence/test_signer.h"
#include "internal/approval/store.h"
#include "internal/approval/presence/verify.h"
#include "internal/daemon/approval_step_wiring.h"
#include "internal/daemon/approval_waiter.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/hooklistener/listener.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/hookverdict/judges.h"
#include "internal/hookverdict/pipeline.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"
#include "pkg/hookwire/bound.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::tovra::cmd::testing::HookRun;

using testing::CutSample;
using testing::kNobody;
using testing::kPipe;
using ApprovalHoldE2E = testing::HeldCallE2E;

TEST_F(ApprovalHoldE2E, WithNoHelperTheBuiltDaemonRefusesTheHoldWithItsCause) {
  const auto cfg = env_.Path("config.yaml");
  testutil::WriteFile(cfg, "log_level: debug\n");
  ASSERT_TRUE(Start({"daemon", "--config", cfg.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
                     "--api-port", std::to_string(testutil::FreeLoopbackPort())}))
      << Diagnose();
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 2) << r.out << r.err << Diagnose();
  // No session table entry for the caller: the platform knows no login
  // session for it, so the peer is unidentified.
  EXPECT_THAT(r.err, HasSubstr("Tovra approval unavailable: the hook's peer could not be identified")) << r.err;
  EXPECT_THAT(r.out, ::testing::IsEmpty());
  ASSERT_TRUE(testutil::WaitForText(log_, "hook input enforce/hold: input_not_fully_examined tool=Bash why=value_cut",
                                    10s))
      << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("approval: broker ON (surface=tovra hold_seconds=60 guidance=true)"));
  ASSERT_EQ(Stop(), 0) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("approval: stopped (held=0 approved=0 denied=0"));
}

// A helper that decides every prompt it is shown: allow with a presence proof
// of the user's pinned key, or deny with guidance.
class DecidingDelivery final : public approval::runtime::HelperDelivery {
 public:
  DecidingDelivery(approval::Broker** broker, const approval::presence::testing::TestKey* key, std::string action)
      : broker_(broker), key_(key), action_(std::move(action)) {}
  ~DecidingDelivery() override { JoinDeciders(); }
  bool HasDeliverableHelper(std::string_view, std::string_view) override { return true; }
  void DeliverPrompt(const approval::View& v) override {
    shown_.fetch_add(1);
    // The helper answers on its own channel, not inside the broker's callback.
    deciders_.emplace_back([this, v] {
      const approval::Approver who{"", v.req.digest_input.console_user, v.req.os_session, "", ""};
      if (action_ == "allow") {
        const approval::Proof proof{"ES256", key_->Sign(approval::presence::Message(v.id, v.challenge))};
        decided_ = (*broker_)->Decide(v.id, "allow", "", proof, who).has_value();
      } else {
        decided_ = (*broker_)->Decide(v.id, "deny", "ask the release manager first", std::nullopt, who).has_value();
      }
      id_ = v.id;
    });
  }
  void CancelPrompt(std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view) override {}
  int shown() const { return shown_.load(); }
  // Both wait for the helper's answer to be in: the broker may release the
  // hook before Decide returns to the helper's thread.
  bool decided() {
    JoinDeciders();
    return decided_.load();
  }
  std::string id() {
    JoinDeciders();
    return id_;
  }

 private:
  approval::Broker** broker_;
  const approval::presence::testing::TestKey* key_;
  std::string action_;
  std::atomic<int> shown_{0};
  std::atomic<bool> decided_{false};
  std::string id_;
  std::vector<std::thread> deciders_;

  void JoinDeciders() {
    for (auto& t : deciders_) t.join();
    deciders_.clear();
  }
};

struct AllUnlocked final : approval::runtime::SessionLocks {
  bool ActiveUnlocked(std::string_view) override { return true; }
};

// The daemon's hook lane as the build wires it (intake, verdict pipeline
// with the running runtime's approval step, the approval waiter), in this
// process.
struct HookLane {
  std::shared_ptr<hooklistener::Intake> intake = std::make_shared<hooklistener::Intake>();
  std::shared_ptr<hookverdict::Pipeline> pipeline;
  std::shared_ptr<daemon::ApprovalBrokerRuntime> rt;
  std::unique_ptr<hooklistener::Listener> listener;
  task::Context lane = task::WithCancel(task::Background());

  HookLane(const std::string& data_dir, std::shared_ptr<approval::runtime::HelperDelivery> delivery,
           std::function<void(daemon::ApprovalBrokerRuntime&)> before_start) {
    hookverdict::PipelineOptions po;
    po.hook_enforce = true;
    pipeline = std::make_shared<hookverdict::Pipeline>(po);
    auto kp = crypto::GenerateKeyPair();
    auto key = std::make_shared<const crypto::KeyPair>(std::move(*kp));
    rt = std::make_shared<daemon::ApprovalBrokerRuntime>(data_dir, [key] { return key; });
    rt->SetDelivery(std::move(delivery));
    rt->SetSessionLocks(std::make_shared<AllUnlocked>());
    rt->SetRecheck([p = pipeline](const approval::RecheckInput& in) { return daemon::RecheckWith(*p, false, in); });
    if (before_start) before_start(*rt);
    rt->Start(lane);
    auto judges = std::make_shared<hookverdict::PipelineJudges>(pipeline, nullptr);
    std::weak_ptr<hooklistener::Intake> weak = intake;
    judges->SetStepFor([r = rt, p = pipeline, weak](const std::shared_ptr<hookpipe::Conn>& conn,
                                                     const hookadmit::HookPeer& peer) {
      return daemon::ApprovalStepFor(r, p, false, weak.lock(), conn, peer);
    });
    intake->judges = judges;
    intake->approval = daemon::NewApprovalWaitServer(rt);
    intake->hold_written = [r = rt](const std::optional<hookwire::Hold>& h, const std::optional<Error>& e) {
      r->HoldUndelivered(h, e);
    };
    listener = std::make_unique<hooklistener::Listener>(*intake);
    listener->Start(lane, std::string(kPipe));
  }
  ~HookLane() { Stop(); }
  void Stop() {
    if (!listener) return;
    lane.Cancel();
    listener->Stop();
    listener.reset();
    rt->Stop();
  }
};

TEST_F(ApprovalHoldE2E, AHelperThatAllowsLetsTheHeldCallRunAndTheRowEndsConsumed) {
  auto key = approval::presence::testing::TestKey::Generate("ES256");
  approval::Broker* broker = nullptr;
  auto delivery = std::make_shared<DecidingDelivery>(&broker, &key, "allow");
  HookLane lane(env_.Path("data").string(), delivery, nullptr);
  broker = lane.rt->broker();
  ASSERT_NE(broker, nullptr);
  ASSERT_TRUE(lane.rt->signed_rows());
  ASSERT_TRUE(lane.rt->keys()->Enroll("nobody", "ES256", key.SPKI(), true));

  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "") << r.err;
  EXPECT_EQ(delivery->shown(), 1);
  EXPECT_TRUE(delivery->decided());
  const std::string id = delivery->id();
  std::optional<approval::Broker::StatusReason> st = broker->StatusOf(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "consumed");
}

TEST_F(ApprovalHoldE2E, AHelperThatDeniesIsPrintedWithItsGuidance) {
  approval::Broker* broker = nullptr;
  auto delivery = std::make_shared<DecidingDelivery>(&broker, nullptr, "deny");
  HookLane lane(env_.Path("data").string(), delivery, nullptr);
  broker = lane.rt->broker();
  const HookRun r = RunHook(CutSample());
  EXPECT_TRUE(delivery->decided());
  // Claude Code's own deny shape, with the reviewer's guidance.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("permissionDecision":"deny")"));
  EXPECT_THAT(r.out, HasSubstr(R"(Reviewer's note (nobody): \"ask the release manager first\")")) << r.out;
  EXPECT_EQ(broker->StatusOf(delivery->id())->status, "denied");
}

TEST_F(ApprovalHoldE2E, ATrippedBreakerRefusesTheHold) {
  approval::Broker* broker = nullptr;
  auto delivery = std::make_shared<DecidingDelivery>(&broker, nullptr, "deny");
  HookLane lane(env_.Path("data").string(), delivery, nullptr);
  ASSERT_TRUE(lane.rt->breaker()->Trip("nobody", "claude-code", std::chrono::system_clock::now()));
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Tovra approval unavailable: "));
  EXPECT_EQ(delivery->shown(), 0);
}

// A hook that goes away while it waits. Ended by SIGTERM before the
// deadline (a harness that gives up): the hold is cancelled "interrupted" and
// the breaker stays untripped. Killed when the waiter's clock says the
// deadline has passed (a harness whose own timeout is below the hold
// budget): abandoned, cancelled "waiter_gone", and the breaker trips, so
// the next call of the pair is refused.
TEST_F(ApprovalHoldE2E, AHookThatGoesAwayWhileItWaits) {
  struct Silent final : approval::runtime::HelperDelivery {
    std::atomic<int> shown{0};
    std::string id;
    std::mutex mu;
    bool HasDeliverableHelper(std::string_view, std::string_view) override { return true; }
    void DeliverPrompt(const approval::View& v) override {
      std::lock_guard lock(mu);
      id = v.id;
      shown.fetch_add(1);
    }
    void CancelPrompt(std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view) override {}
  };
  struct Case {
    std::string name;
    int signal;
    std::chrono::hours clock_ahead;
    std::string reason;
    bool trips;
  };
  for (const Case& c : std::vector<Case>{{"SIGTERM before the deadline", SIGTERM, 0h, "interrupted", false},
                                         {"killed at the deadline", SIGKILL, 1h, "waiter_gone", true}}) {
    SCOPED_TRACE(c.name);
    auto silent = std::make_shared<Silent>();
    const std::string data = env_.Path("data-" + std::to_string(c.signal)).string();
    HookLane lane(data, silent, [&c](daemon::ApprovalBrokerRuntime& rt) {
      rt.SetClassifyNow([ahead = c.clock_ahead] { return std::chrono::system_clock::now() + ahead; });
    });
    const HookRun r = RunHook(CutSample(), [&](pid_t pid) {
      for (int i = 0; i < 500 && silent->shown.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      ::kill(pid, c.signal);
    });
    ASSERT_EQ(silent->shown.load(), 1);
    std::string id;
    {
      std::lock_guard lock(silent->mu);
      id = silent->id;
    }
    std::optional<approval::Broker::StatusReason> st;
    for (int i = 0; i < 300; ++i) {
      st = lane.rt->broker()->StatusOf(id);
      if (st && st->status != "pending" && (!c.trips || lane.rt->breaker()->Tripped("nobody", "claude-code"))) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, "cancelled");
    EXPECT_EQ(st->reason, c.reason);
    EXPECT_EQ(lane.rt->breaker()->Tripped("nobody", "claude-code"), c.trips);
    if (c.trips) {
      const HookRun next = RunHook(CutSample());
      EXPECT_EQ(next.code, 2) << next.out << next.err;
      EXPECT_EQ(silent->shown.load(), 1);
    }
  }
}

// The built daemon's own channel: a copy of tovra with the tray helper's
// stand-in beside it as tovra-tray, run in the foreground over a session
// table whose console session (65534, the hook's uid) is active and
// unlocked. The daemon launches the helper in that session and `tovra
// approvals enroll` pins its key, so the caller's user and session have a
// deliverable helper; the stand-in answers as its decision file says.
class BuiltDaemonHold : public ApprovalHoldE2E {
 protected:
  void SetUp() override {
    ApprovalHoldE2E::SetUp();
    if (IsSkipped()) return;
    namespace fs = std::filesystem;
    fs::create_directories(env_.Path("ProgramData/Tovra/platform"));
    fs::create_directories(standin_);
    fs::create_directories(bin_);
    for (const fs::path& d : {env_.Path("ProgramData/Tovra"), bin_}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(standin_.c_str(), 0777), 0);
    SetTable("unlocked");
    testutil::LinkOrCopy(TOVRA_BINARY, bin_ / "tovra");
    fs::copy_file(TOVRA_TRAY_STANDIN, bin_ / "tovra-tray");
    for (const char* p : {"tovra", "tovra-tray"}) ASSERT_EQ(::chmod((bin_ / p).c_str(), 0755), 0);
    testutil::WriteFile(cfg_, "log_level: debug\n");
  }

  // Replaced whole, as operators' tools write it.
  void SetTable(const std::string& lock) {
    const auto path = env_.Path("ProgramData/Tovra/platform/sessions.table");
    testutil::WriteFile(path.string() + ".new", "65534 65534 console " + lock + "\n");
    std::filesystem::rename(path.string() + ".new", path);
  }
  std::string HelperLog() {
    return std::filesystem::exists(standin_ / "log") ? testutil::ReadFile(standin_ / "log") : std::string();
  }
  std::string Diag() { return Diagnose() + "\nstand-in: " + HelperLog(); }
  HookRun Cli(const std::vector<std::string>& args) {
    testutil::WriteFile(env_.Path("cli.in"), "");
    HookRun r;
    r.code = testutil::RunWithInput((bin_ / "tovra").string(), args, env_.Path("cli.in"), env_.Path("cli.out"),
                                    env_.Path("cli.err"), 20s);
    r.out = testutil::ReadFile(env_.Path("cli.out"));
    r.err = testutil::ReadFile(env_.Path("cli.err"));
    return r;
  }
  bool StartDaemon() {
    return StartBinary((bin_ / "tovra").string(), testutil::WithFreeDaemonPorts({"daemon", "--config", cfg_.string()}));
  }
  // Starts the daemon, waits for its helper and pins the helper's key as
  // an administrator does.
  void StartAndEnroll() {
    ASSERT_TRUE(StartDaemon()) << Diag();
    ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "welcome enrolled=false", 20s)) << Diag();
    const HookRun offers = Cli({"approvals", "offers"});
    ASSERT_EQ(offers.code, 0) << offers.err << Diag();
    const std::size_t at = offers.out.find("  ES256  session=65534");
    ASSERT_NE(at, std::string::npos) << offers.out;
    ASSERT_GE(at, 64u);
    const std::string fingerprint = offers.out.substr(at - 64, 64);
    const HookRun enroll = Cli({"approvals", "enroll", "--user", "65534", "--fingerprint", fingerprint, "--yes"});
    ASSERT_EQ(enroll.code, 0) << enroll.err << Diag();
    ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "welcome enrolled=true", 20s)) << Diag();
  }
  // The id of the last request the helper was shown, empty when none.
  std::string ShownRequest() {
    const std::string log = HelperLog();
    const std::size_t at = log.rfind(" request ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 9;
    return log.substr(from, log.find(' ', from) - from);
  }
  // The held row's status in the daemon's approvals.db, read beside it.
  std::string RowStatus(const std::string& id) {
    auto db = approval::DB::OpenReadOnly(env_.Path("ProgramData/Tovra/data").string());
    if (!db) return "unreadable: " + db.error().Text();
    auto row = (*db)->GetHeld(id);
    if (!row || !*row) return "no row";
    return (*row)->Status + ((*row)->Reason.empty() ? "" : "/" + (*row)->Reason);
  }
  std::string WaitRowStatus(const std::string& id, const std::string& want) {
    std::string st;
    for (int i = 0; i < 500 && (st = RowStatus(id)) != want; ++i) std::this_thread::sleep_for(10ms);
    return st;
  }

  std::filesystem::path bin_ = env_.Path("bin"), standin_ = env_.Path("ProgramData/tray-standin");
  std::filesystem::path cfg_ = env_.Path("config.yaml");
};

TEST_F(BuiltDaemonHold, AnAllowOfTheHelperLetsTheCallRunAndTheRowEndsConsumed) {
  StartAndEnroll();
  testutil::WriteFile(standin_ / "decision", "allow\n");
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 0) << r.out << r.err << Diag();
  EXPECT_EQ(r.out, "") << Diag();
  const std::string id = ShownRequest();
  ASSERT_FALSE(id.empty()) << Diag();
  EXPECT_THAT(HelperLog(), HasSubstr("request " + id + " tool=Bash summary=echo hello \\u003e out.txt"));
  EXPECT_THAT(HelperLog(), HasSubstr("request_full " + id + " presentation=true"));
  EXPECT_EQ(WaitRowStatus(id, "consumed"), "consumed") << Diag();
  EXPECT_THAT(testutil::ReadFile(log_),
              HasSubstr("APPROVAL_DECIDED id=" + id + " status=approved tool=Bash harness=claude-code user=65534 "
                        "by=nobody method=se_user_presence"));
  ASSERT_EQ(Stop(), 0) << Diag();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("approval: stopped (held=1 approved=1 denied=0")) << Diag();
}

TEST_F(BuiltDaemonHold, ADenyOfTheHelperIsPrintedWithItsGuidance) {
  StartAndEnroll();
  testutil::WriteFile(standin_ / "decision", "deny ask the release manager first\n");
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 0) << r.err << Diag();
  EXPECT_THAT(r.out, HasSubstr(R"("permissionDecision":"deny")")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(R"(Reviewer's note (nobody): \"ask the release manager first\")")) << r.out;
  const std::string id = ShownRequest();
  ASSERT_FALSE(id.empty()) << Diag();
  EXPECT_EQ(WaitRowStatus(id, "denied"), "denied") << Diag();
}

// The session table is the foreground daemon's session manager: a lock
// written there while the daemon runs reaches it as a lock event, and an
// unlock lets holds wait for a human again.
TEST_F(BuiltDaemonHold, ALockedSessionRefusesTheHoldUntilItIsUnlocked) {
  StartAndEnroll();
  testutil::WriteFile(standin_ / "decision", "allow\n");
  SetTable("locked");
  ASSERT_TRUE(testutil::WaitForText(log_, "session table: session 65534 locked", 10s)) << Diag();
  const HookRun locked = RunHook(CutSample());
  EXPECT_EQ(locked.code, 2) << locked.out << locked.err << Diag();
  EXPECT_THAT(locked.err, HasSubstr("Tovra approval unavailable: this session is not active and unlocked")) << Diag();
  EXPECT_EQ(ShownRequest(), "") << Diag();

  // The log says "unlocked" once already, from the first look.
  const std::size_t seen = testutil::ReadFile(log_).size();
  SetTable("unlocked");
  bool unlock_seen = false;
  for (int i = 0; i < 500 && !unlock_seen; ++i) {
    std::this_thread::sleep_for(20ms);
    unlock_seen = testutil::ReadFile(log_).find("session table: session 65534 unlocked", seen) != std::string::npos;
  }
  ASSERT_TRUE(unlock_seen) << Diag();
  const HookRun unlocked = RunHook(CutSample());
  EXPECT_EQ(unlocked.code, 0) << unlocked.out << unlocked.err << Diag();
  EXPECT_NE(ShownRequest(), "") << Diag();
}

TEST_F(BuiltDaemonHold, WithoutAHelperInTheSessionTheHoldIsRefused) {
  // The launched helper exits at once: nobody in the session can answer.
  testutil::WriteFile(standin_ / "mode", "exit\n");
  ASSERT_TRUE(StartDaemon()) << Diag();
  ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "mode=exit", 20s)) << Diag();
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 2) << r.out << r.err << Diag();
  EXPECT_THAT(r.err, HasSubstr("Tovra approval unavailable: no Tovra helper can deliver notifications in this "
                               "session"));
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("approval: no hold (no_deliverable_helper)")) << Diag();
}

TEST_F(BuiltDaemonHold, ATrippedBreakerRefusesTheHold) {
  // Tripped before the start (by an earlier abandoned wait of this pair).
  std::filesystem::create_directories(env_.Path("ProgramData/Tovra/data"));
  ASSERT_TRUE(approval::ApprovalBreaker::Open(env_.Path("ProgramData/Tovra/data").string())
                  .Trip("65534", "claude-code", std::chrono::system_clock::now()));
  StartAndEnroll();
  testutil::WriteFile(standin_ / "decision", "allow\n");
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 2) << r.out << r.err << Diag();
  EXPECT_THAT(r.err, HasSubstr("Tovra approval unavailable: the approval circuit breaker is tripped for this agent"));
  EXPECT_EQ(ShownRequest(), "") << Diag();
}

// Helpers the daemon did not start from its own image are not served: one
// that runs a copy of the helper in its place, and one started by hand.
TEST_F(BuiltDaemonHold, AHelperRunningACopyOfItsImageIsRefused) {
  std::filesystem::copy_file(TOVRA_TRAY_STANDIN, bin_ / "tray-copy");
  ASSERT_EQ(::chmod((bin_ / "tray-copy").c_str(), 0755), 0);
  testutil::WriteFile(standin_ / "mode", "exec " + (bin_ / "tray-copy").string() + "\n");
  ASSERT_TRUE(StartDaemon()) << Diag();
  ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "execd=true", 20s)) << Diag();
  ASSERT_TRUE(testutil::WaitForText(log_, "approval: helper peer refused: ", 20s)) << Diag();
  EXPECT_THAT(HelperLog(), ::testing::Not(HasSubstr("welcome"))) << Diag();
  const HookRun r = RunHook(CutSample());
  EXPECT_EQ(r.code, 2) << r.out << r.err << Diag();
  EXPECT_THAT(r.err, HasSubstr("no Tovra helper can deliver notifications in this session"));
  EXPECT_THAT(testutil::ReadFile(log_),
              HasSubstr("helper peer refused: approvalpipe: helper peer: process image is not the image the service "
                        "launched: running \"" + (bin_ / "tray-copy").string() + "\""));
}

TEST_F(BuiltDaemonHold, AHelperTheDaemonDidNotLaunchIsRefused) {
  testutil::WriteFile(standin_ / "mode", "exit\n");
  ASSERT_TRUE(StartDaemon()) << Diag();
  ASSERT_TRUE(testutil::WaitForText(standin_ / "log", "mode=exit", 20s)) << Diag();
  // The same image, run by the session's user, not by the launcher.
  testutil::WriteFile(standin_ / "mode", "serve\n");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
    ::execl((bin_ / "tovra-tray").c_str(), "tovra-tray", nullptr);
    ::_exit(122);
  }
  ASSERT_GT(pid, 0);
  const bool refused = testutil::WaitForText(log_, "approval: helper peer refused: ", 20s);
  ::kill(pid, SIGKILL);
  testutil::WaitExit(pid, 10s);
  ASSERT_TRUE(refused) << Diag();
  EXPECT_THAT(testutil::ReadFile(log_),
              HasSubstr("helper peer refused: approvalpipe: helper peer: not the helper process this service launched "
                        "(pid + creation time): pid=" + std::to_string(pid)));
  EXPECT_THAT(HelperLog(), ::testing::Not(HasSubstr("welcome"))) << Diag();
}

// A hold ended from outside: the hook given up by SIGTERM while it waits
// (cancelled "interrupted", the breaker untouched), and the daemon stopped
// by SIGTERM during a hold (cancelled, the hook told so).
TEST_F(BuiltDaemonHold, AHoldEndedByASignalIsCancelled) {
  StartAndEnroll();
  testutil::WriteFile(standin_ / "decision", "none\n");
  const HookRun gone = RunHook(CutSample(), [&](pid_t pid) {
    for (int i = 0; i < 1000 && ShownRequest().empty(); ++i) std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGTERM);
  });
  // A terminated hook prints nothing and exits 2.
  EXPECT_EQ(gone.code, 2) << gone.err;
  EXPECT_EQ(gone.out, "");
  const std::string first = ShownRequest();
  ASSERT_FALSE(first.empty()) << Diag();
  EXPECT_EQ(WaitRowStatus(first, "cancelled/interrupted"), "cancelled/interrupted") << Diag();
  EXPECT_FALSE(approval::ApprovalBreaker::Open(env_.Path("ProgramData/Tovra/data").string())
                   .Tripped("65534", "claude-code"));

  const HookRun stopped = RunHook(CutSample(), [&](pid_t) {
    for (int i = 0; i < 1000 && ShownRequest() == first; ++i) std::this_thread::sleep_for(10ms);
    ::kill(pid_, SIGTERM);
  });
  const std::string second = ShownRequest();
  ASSERT_NE(second, first) << Diag();
  EXPECT_EQ(testutil::WaitExit(pid_, 30s), 0) << Diag();
  pid_ = -1;
  EXPECT_EQ(RowStatus(second), "cancelled/daemon_stopping") << Diag();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr(R"("permissionDecision":"deny")")) << stopped.out;
  EXPECT_THAT(stopped.out, HasSubstr(R"("permissionDecisionReason":"Approval cancelled: daemon_stopping\nTovra: )"))
      << stopped.out;
}

}  // namespace
}  // namespace tovra::cmd
