// The approval runtime around its broker: start and stop, the callbacks, the
// counters, prompt delivery, and the hook waiter over a real connection pair.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/daemon/approval_waiter.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/hooklistener/reject.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/frame.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;
using approval::runtime::HelperDelivery;

constexpr std::uint32_t kPid = 4242;

hookpipe::PeerIdentity HookIdentity(std::uint32_t pid = kPid) {
  hookpipe::PeerIdentity id;
  id.resolved = true;
  id.pid = pid;
  id.uid = 1000;
  id.creation = 777;
  id.user_sid = "1000";
  id.session_id = 2;
  return id;
}

// The two ends of one hook connection: the daemon's (with the hook's
// identity as taken at accept) and the hook's.
struct ConnPair {
  std::shared_ptr<hookpipe::Conn> daemon;
  std::shared_ptr<hookpipe::Conn> hook;
};
ConnPair NewPair(std::uint32_t pid = kPid) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<hookpipe::Conn>(fds[0], "\\\\.\\pipe\\tovra-hook", true, HookIdentity(pid)),
          std::make_shared<hookpipe::Conn>(fds[1], "\\\\.\\pipe\\tovra-hook", true, hookpipe::PeerIdentity{})};
}

class FakeDelivery final : public HelperDelivery {
 public:
  bool HasDeliverableHelper(std::string_view, std::string_view) override { return true; }
  void DeliverPrompt(const approval::View& v) override {
    std::lock_guard lock(mu_);
    calls_.push_back("deliver " + v.id);
  }
  void CancelPrompt(std::string_view id, std::string_view status, std::string_view reason, std::string_view,
                    std::string_view) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("cancel {} {} {}", id, status, reason));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ApprovalRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.Path("data").string();
    std::filesystem::create_directories(dir_);
    auto kp = crypto::GenerateKeyPair();
    ASSERT_TRUE(kp);
    key_ = std::make_shared<crypto::KeyPair>(std::move(*kp));
  }
  void TearDown() override {
    if (rt_) rt_->Stop();
  }
  void Start(bool with_key = true) {
    auto key = with_key ? key_ : nullptr;
    rt_ = std::make_shared<ApprovalBrokerRuntime>(dir_, [key] { return key; });
    rt_->SetPolicyWatch(false);
    rt_->SetRecheck([](const approval::RecheckInput& in) { return approval::RecheckResult{false, in.policy_hash, {}}; });
    rt_->SetDelivery(delivery_);
    rt_->SetAuditSource([this] { return audit_; });
    if (classify_) rt_->SetClassifyNow(classify_);
    rt_->Start(task::Background());
    server_ = NewApprovalWaitServer(rt_);
  }
  approval::Issued Hold(std::string tool_use = "tu-1") {
    approval::IssueRequest r;
    r.mode = approval::Mode::kHold;
    r.digest_input = approval::DigestInput{"host", "alice", "sess-1", "claude-code", "Bash",
                                           R"({"command":"rm -rf build"})", "/w", "rule-1", "legacy:h"};
    r.tool_use_id = std::move(tool_use);
    r.os_session = "2";
    r.peer = approval::PeerCred{1000, kPid, 777, "1000"};
    r.wait_ms = 30000;
    Result<approval::Issued> is = rt_->broker()->Issue(r);
    EXPECT_TRUE(is) << (is ? "" : is.error().Text());
    return is ? *is : approval::Issued{};
  }
  // Sends the wait frame's body to the server as the hook listener would.
  hooklistener::Outcome Serve(const ConnPair& p, std::string_view body) {
    return server_->ServeApprovalWait(p.daemon, body, hookadmit::HookPeer{});
  }
  static std::string WaitBody(std::string_view hold, std::string_view digest, std::int64_t budget) {
    return *hookwire::MarshalApprovalWait(hookwire::NewApprovalWait(std::string(hold), std::string(digest), budget));
  }
  static Result<hookwire::ApprovalResult> Read(const ConnPair& p) {
    p.hook->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    return hookwire::ReadApprovalResult(*p.hook);
  }
  std::int64_t Counter(const std::string& k) {
    auto c = rt_->Counters();
    if (!c || !c->contains(k)) return -99;
    return c->at(k);
  }

  testutil::TempEnv env_;
  std::string dir_;
  std::shared_ptr<const crypto::KeyPair> key_;
  std::shared_ptr<FakeDelivery> delivery_ = std::make_shared<FakeDelivery>();
  std::shared_ptr<audit::DB> audit_;
  std::function<std::chrono::system_clock::time_point()> classify_;
  std::shared_ptr<ApprovalBrokerRuntime> rt_;
  std::shared_ptr<hooklistener::ApprovalWaitServer> server_;
};

TEST_F(ApprovalRuntimeTest, LifecycleOffNoSignerAndCounters) {
  // Off: nothing is opened and there are no counters.
  rt_ = std::make_shared<ApprovalBrokerRuntime>(dir_, [] { return nullptr; });
  approval::runtime::Settings off;
  off.enabled = false;
  rt_->SetSettings(off);
  rt_->Start(task::Background());
  EXPECT_FALSE(rt_->live());
  EXPECT_FALSE(rt_->Counters());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/approvals.db"));
  auto [found, st] = rt_->DenyFromHTTP("nope");
  EXPECT_FALSE(found);
  EXPECT_FALSE(rt_->ResetKey("alice"));
  rt_->Stop();

  // No device key: running, unsigned, every fixed counter present.
  Start(false);
  EXPECT_TRUE(rt_->live());
  EXPECT_FALSE(rt_->signed_rows());
  for (const char* k : {"approvals_requested", "approvals_held", "approvals_helpers_connected",
                        "approvals_breaker_tripped_pairs", "approvals_waiter_capacity_refused",
                        "approvals_breaker_trips", "approvals_audit_unwritten", "approvals_cancelled"}) {
    EXPECT_EQ(Counter(k), 0) << k;
  }
  std::tie(found, st) = rt_->DenyFromHTTP("unknown-id");
  EXPECT_FALSE(found);
  EXPECT_TRUE(st);
  rt_->Stop();
  EXPECT_FALSE(rt_->live());
}

TEST_F(ApprovalRuntimeTest, WaitRefusalsAndBudgets) {
  Start();
  ASSERT_TRUE(rt_->signed_rows());
  const approval::Issued is = Hold();
  struct Case {
    std::string name, body;
    int reject;           // a rejection code, nothing written; 0: answered
    std::string reason;   // the cancelled result's reason
  };
  const std::vector<Case> cases = {
      {"zero budget", WaitBody(is.hold_id, is.digest, 0), 0, "bad_budget"},
      {"negative budget", WaitBody(is.hold_id, is.digest, -5), 0, "bad_budget"},
      {"budget over ten minutes", WaitBody(is.hold_id, is.digest, 600001), 0, "bad_budget"},
      {"unknown hold", WaitBody("h-nope", is.digest, 1000), 0, "unknown_hold"},
      {"digest", WaitBody(is.hold_id, "other", 1000), 0, "digest_mismatch"},
      {"hold id of 65 bytes", WaitBody(std::string(65, 'h'), is.digest, 1000),
       hooklistener::kRejectApprovalWaitMalformed, ""},
      {"digest of 129 bytes", WaitBody(is.hold_id, std::string(129, 'd'), 1000),
       hooklistener::kRejectApprovalWaitMalformed, ""},
      {"version 2", R"({"type":"approval_wait","v":2,"hold_id":"h","digest":"d","budget_ms":1})",
       hooklistener::kRejectApprovalWaitMalformed, ""},
      {"not json", "{\"type\":\"approval_wait\"", hooklistener::kRejectApprovalWaitMalformed, ""},
  };
  for (const Case& c : cases) {
    ConnPair p = NewPair();
    const hooklistener::Outcome o = Serve(p, c.body);
    EXPECT_FALSE(o.keep) << c.name;
    if (c.reject != 0) {
      EXPECT_EQ(o.kind, hooklistener::FrameKind::kRejected) << c.name;
      EXPECT_EQ(o.reject, c.reject) << c.name;
      (void)p.daemon->Close();
      EXPECT_FALSE(Read(p)) << c.name;
      continue;
    }
    EXPECT_EQ(o.kind, hooklistener::FrameKind::kRouted) << c.name;
    Result<hookwire::ApprovalResult> r = Read(p);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->outcome, "cancelled") << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
    EXPECT_EQ(r->method, "none") << c.name;
  }
  // Another process (same user) is not the peer the hold went to.
  ConnPair other = NewPair(kPid + 1);
  (void)Serve(other, WaitBody(is.hold_id, is.digest, 1000));
  EXPECT_EQ(Read(other)->reason, "peer_rejected");
  // The refusals gave their slots back; 600000 ms is accepted.
  EXPECT_EQ(rt_->waiter_slots().Free(), approval::runtime::kWaiterSlots);
  ConnPair ok = NewPair();
  EXPECT_TRUE(Serve(ok, WaitBody(is.hold_id, is.digest, 600000)).keep);
  // A second wait for the same hold, while the first runs.
  ConnPair again = NewPair();
  (void)Serve(again, WaitBody(is.hold_id, is.digest, 1000));
  EXPECT_EQ(Read(again)->reason, "waiter_exists");
}

TEST_F(ApprovalRuntimeTest, TheDecisionIsWrittenOnceAndTheHoldIsShownWhenItsHookWaits) {
  Start();
  const approval::Issued is = Hold();
  EXPECT_TRUE(delivery_->Calls().empty());  // a hold nobody waits on is not shown
  ConnPair p = NewPair();
  ASSERT_TRUE(Serve(p, WaitBody(is.hold_id, is.digest, 20000)).keep);
  EXPECT_EQ(delivery_->Calls(), std::vector<std::string>{"deliver " + is.id});
  ASSERT_TRUE(rt_->broker()->Decide(is.id, "deny", "use the staging bucket", std::nullopt,
                                    approval::Approver{"", "alice", "2", "Alice", ""}));
  Result<hookwire::ApprovalResult> r = Read(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->outcome, "denied");
  EXPECT_EQ(r->hold_id, is.hold_id);
  EXPECT_EQ(r->digest, is.digest);
  ASSERT_TRUE(r->guidance);
  EXPECT_EQ(r->guidance->text, "use the staging bucket");
  // Then the daemon closes the connection.
  char b;
  p.hook->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(p.hook->Read(std::span<char>(&b, 1)).value_or(1), 0u);
  // After the waiter ended, the hold still cannot be waited on again.
  ConnPair again = NewPair();
  (void)Serve(again, WaitBody(is.hold_id, is.digest, 1000));
  EXPECT_EQ(Read(again)->reason, "waiter_exists");
  rt_->Stop();
  const std::vector<std::string> calls = delivery_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1], "cancel " + is.id + " denied ");
}

TEST_F(ApprovalRuntimeTest, AHookThatGoesAwayIsInterruptedBeforeItsDeadlineAndAbandonedAfter) {
  struct Case {
    std::string name;
    std::chrono::seconds classify_shift;
    std::string reason;
    bool trips;
  };
  for (const Case& c : std::vector<Case>{{"before the deadline", 0s, "interrupted", false},
                                         {"at the deadline", 3600s, "waiter_gone", true}}) {
    classify_ = [shift = c.classify_shift] { return std::chrono::system_clock::now() + shift; };
    Start();
    const approval::Issued is = Hold();
    ConnPair p = NewPair();
    ASSERT_TRUE(Serve(p, WaitBody(is.hold_id, is.digest, 20000)).keep) << c.name;
    (void)p.hook->Close();
    std::optional<approval::Broker::StatusReason> st;
    for (int i = 0; i < 500; ++i) {
      st = rt_->broker()->StatusOf(is.id);
      // The trip follows the status: events are raised after the broker's lock.
      if (st && st->status != "pending" && (!c.trips || Counter("approvals_breaker_trips") == 1)) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->status, "cancelled") << c.name;
    EXPECT_EQ(st->reason, c.reason) << c.name;
    EXPECT_EQ(rt_->breaker()->Tripped("alice", "claude-code"), c.trips) << c.name;
    EXPECT_EQ(Counter("approvals_breaker_trips"), c.trips ? 1 : 0) << c.name;
    EXPECT_EQ(Counter("approvals_breaker_tripped_pairs"), c.trips ? 1 : 0) << c.name;
    rt_->Stop();
    std::filesystem::remove(dir_ + "/approval-breaker.json");
  }
}

TEST_F(ApprovalRuntimeTest, TheSixtyFifthWaitIsBusyAndTheStopEndsAWaitingHook) {
  Start();
  const approval::Issued is = Hold();
  for (int i = 0; i < approval::runtime::kWaiterSlots; ++i) ASSERT_TRUE(rt_->waiter_slots().TryTake());
  ConnPair busy = NewPair();
  (void)Serve(busy, WaitBody(is.hold_id, is.digest, 20000));
  EXPECT_EQ(Read(busy)->reason, "daemon_busy");
  EXPECT_EQ(Counter("approvals_waiter_capacity_refused"), 1);
  rt_->waiter_slots().Give();
  ConnPair p = NewPair();
  ASSERT_TRUE(Serve(p, WaitBody(is.hold_id, is.digest, 20000)).keep);
  rt_->Stop();
  Result<hookwire::ApprovalResult> r = Read(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, "cancelled");
  EXPECT_EQ(r->reason, "daemon_stopping");
}

TEST_F(ApprovalRuntimeTest, OffTheWaitIsNotAnswered) {
  Start();
  rt_->Stop();
  ConnPair p = NewPair();
  const hooklistener::Outcome o = Serve(p, WaitBody("h", "d", 1000));
  EXPECT_EQ(o.kind, hooklistener::FrameKind::kRejected);
  EXPECT_EQ(o.reject, hooklistener::kRejectApprovalWaitUnserved);
}

TEST_F(ApprovalRuntimeTest, AnUndeliveredHoldIsCancelledWhileNobodyWaits) {
  Start();
  const approval::Issued written = Hold("tu-1");
  rt_->HoldUndelivered(written.Hold(), std::nullopt);
  EXPECT_EQ(rt_->broker()->StatusOf(written.id)->status, "pending");
  const approval::Issued lost = Hold("tu-2");
  rt_->HoldUndelivered(lost.Hold(), Error("hookpipe: write: broken pipe"));
  EXPECT_EQ(rt_->broker()->StatusOf(lost.id)->status, "cancelled");
  EXPECT_EQ(rt_->broker()->StatusOf(lost.id)->reason, "waiter_gone");
}

TEST_F(ApprovalRuntimeTest, AuditRowsOfRequestEventsAndKeyEvents) {
  // Without an audit log every row is counted as unwritten.
  Start();
  (void)Hold("tu-1");
  EXPECT_EQ(Counter("approvals_audit_unwritten"), 1);
  rt_->Stop();

  auto db = audit::OpenDB(env_.Path("audit").string());
  ASSERT_TRUE(db) << db.error().Text();
  audit_ = *db;
  Start();
  const approval::Issued is = Hold("tu-2");
  ASSERT_TRUE(rt_->broker()->Decide(is.id, "deny", "", std::nullopt, approval::Approver{"", "alice", "2", "", ""}));
  approval::presence::KeyEvent reset{"APPROVAL_KEY_RESET", "alice", "ES256", true, "SHA256:ab", {}};
  rt_->OnKeyEvent(reset);
  // Resolved and abandoned events leave no row.
  rt_->OnEvent(approval::Event{"APPROVAL_RESOLVED", is.id, "denied", "", "alice", "2", "claude-code", "Bash", "", ""});
  audit_->Flush();
  auto rows = audit::GetAll(*audit_);
  ASSERT_TRUE(rows);
  std::vector<std::string> methods;
  for (const audit::Entry& e : *rows) {
    if (e.server_name == "approval_broker") methods.push_back(e.method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"APPROVAL_REQUESTED", "APPROVAL_DECIDED", "APPROVAL_KEY_RESET"}));
  EXPECT_EQ(Counter("approvals_audit_unwritten"), 0);
  rt_->Stop();
  (void)audit_->Close();
}

// The policy watch: a pack install that bumps the generation (the digest
// unchanged) invalidates every unconsumed grant, on the watch's wake.
TEST_F(ApprovalRuntimeTest, APackInstallInvalidatesUnconsumedGrants) {
  auto gen = std::make_shared<packlife::PackGeneration>();
  auto key = approval::presence::testing::TestKey::Generate("ES256");
  rt_ = std::make_shared<ApprovalBrokerRuntime>(dir_, [k = key_] { return k; });
  rt_->SetRecheck([](const approval::RecheckInput& in) { return approval::RecheckResult{false, in.policy_hash, {}}; });
  rt_->SetPolicyIdentity([] { return std::string("pack:abc"); });
  rt_->SetPackGeneration(gen);
  rt_->SetPolicyPoll(50ms);
  rt_->Start(task::Background());
  ASSERT_TRUE(rt_->keys()->Enroll("alice", "ES256", key.SPKI(), true));
  auto grant = [&](std::string tool_use) {
    approval::IssueRequest r;
    r.mode = approval::Mode::kRetry;
    r.digest_input = approval::DigestInput{"host", "alice", "s", "claude-code", "Bash", tool_use, "/w", "rule-1", "p"};
    r.tool_use_id = tool_use;
    r.os_session = "2";
    r.wait_ms = 30000;
    Result<approval::Issued> is = rt_->broker()->Issue(r);
    EXPECT_TRUE(is);
    EXPECT_TRUE(rt_->broker()->Decide(is->id, "allow", "",
                                      approval::Proof{"ES256", key.Sign(approval::presence::Message(is->id, is->challenge))},
                                      approval::Approver{"", "alice", "2", "", ""}));
    return std::make_pair(is->id, approval::GrantKey(r.digest_input));
  };
  const auto [used_id, used] = grant("t1");
  EXPECT_TRUE(rt_->broker()->ConsumeGrant(used, "rule-1", "p", "t1").consumed);
  const auto [kept_id, kept] = grant("t2");
  // The same identity and generation: nothing changes.
  rt_->NoteCurrentPolicy();
  EXPECT_EQ(rt_->broker()->StatusOf(kept_id)->status, "approved");
  gen->Bump();
  std::optional<approval::Broker::StatusReason> st;
  for (int i = 0; i < 300; ++i) {
    st = rt_->broker()->StatusOf(kept_id);
    if (st && st->status != "approved") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "cancelled");
  EXPECT_EQ(st->reason, "pack_changed");
  EXPECT_FALSE(rt_->broker()->ConsumeGrant(kept, "rule-1", "p", "t2").consumed);
  EXPECT_EQ(rt_->broker()->StatusOf(used_id)->status, "consumed");
}

}  // namespace
}  // namespace tovra::daemon
