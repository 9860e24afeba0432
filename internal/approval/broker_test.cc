#include "internal/approval/broker.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/approval/presence_verifier.h"
#include "internal/crypto/ed25519.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;
using presence::testing::TestKey;
using std::chrono::system_clock;

const PeerCred kPeer{501, 4242, 777, "S-1-5-21-1"};

std::shared_ptr<RecordSigner> TestSigner() {
  auto seed = crypto::GenerateEd25519Seed();
  std::string s(seed->view());
  auto pub = crypto::Ed25519PublicFromSeed(s);
  return std::make_shared<Ed25519RecordSigner>(s + *pub, *pub);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    presence::KeyStoreOptions opts;
    opts.clock = &clk_;
    auto ks = presence::KeyStore::Open(env_.Path("keys/presence-keys.json").string(), opts);
    ASSERT_TRUE(ks);
    keys_ = std::shared_ptr<presence::KeyStore>(std::move(*ks));
    es_ = TestKey::Generate("ES256");
    ASSERT_TRUE(keys_->Enroll("alice", "ES256", es_.SPKI(), true));
  }
  void TearDown() override {
    if (b_) (void)b_->Shutdown(task::WithTimeout(task::Background(), 3s));
    if (store_) (void)store_->Close();
  }
  Config BaseConfig() {
    Config c;
    c.clock = &clk_;
    c.presence = std::make_shared<PresenceRegistry>(keys_);
    c.recheck = [this](const RecheckInput& in) {
      rechecks_++;
      if (on_recheck_) return on_recheck_(in);
      return RecheckResult{false, in.policy_hash, std::nullopt};
    };
    c.on_event = [this](const Event& e) {
      std::lock_guard lock(ev_mu_);
      events_.push_back(e);
    };
    c.on_persist_loss = [this](std::string_view kind, std::string_view op, const std::optional<Error>&) {
      std::lock_guard lock(ev_mu_);
      losses_.push_back(std::string(kind) + ":" + std::string(op));
    };
    return c;
  }
  void Make(Config c) { b_ = std::make_unique<Broker>(std::move(c)); }
  void Make() { Make(BaseConfig()); }
  void WithStore(Config& c, bool start = true) {
    auto db = DB::Open(env_.Path("ProgramData/Tovra").string(), clk_);
    ASSERT_TRUE(db);
    store_ = *db;
    store_->SetRecordSigner(TestSigner());
    c.store = store_;
    (void)start;
  }
  IssueRequest Req(std::string tool_use = "tu-1", Mode mode = Mode::kHold, std::string cmd = "rm -rf build") {
    IssueRequest r;
    r.mode = mode;
    r.digest_input = DigestInput{"host", "alice", "sess-1", "claude-code", "Bash",
                                 R"({"command":")" + cmd + R"("})", "/w", "rule-1", "pack:abc"};
    r.tool_use_id = std::move(tool_use);
    r.os_session = "2";
    r.peer = kPeer;
    r.wait_ms = 60000;
    return r;
  }
  Approver Alice() { return Approver{"", "alice", "2", "Alice A", ""}; }
  Proof ProofFor(const Issued& is, const TestKey& k) {
    return Proof{k.alg(), k.Sign(presence::Message(is.id, is.challenge))};
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(ev_mu_);
    std::vector<std::string> t;
    for (const Event& e : events_) t.push_back(e.type + "/" + e.status);
    return t;
  }
  // Time passes on the broker's clock: its timers fire, then one sweep runs.
  void Advance(std::chrono::nanoseconds d) {
    clk_.Advance(d);
    b_->RunDue();
    b_->ExpireDue();
  }

  testutil::TempEnv env_;
  clock::Fake clk_{system_clock::time_point(std::chrono::seconds(1800000000))};
  std::shared_ptr<presence::KeyStore> keys_;
  TestKey es_;
  std::shared_ptr<DB> store_;
  std::unique_ptr<Broker> b_;
  std::function<RecheckResult(const RecheckInput&)> on_recheck_;
  std::atomic<int> rechecks_{0};
  std::mutex ev_mu_;
  std::vector<Event> events_;
  std::vector<std::string> losses_;
};

TEST_F(BrokerTest, IssueRefusals) {
  Make();
  struct Case {
    std::string name;
    std::function<void(IssueRequest&)> edit;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"mode 0", [](IssueRequest& r) { r.mode = static_cast<Mode>(0); }, "approval: bad issue request: mode 0"},
      {"mode 3", [](IssueRequest& r) { r.mode = static_cast<Mode>(3); }, "approval: bad issue request: mode 3"},
      {"wait 0", [](IssueRequest& r) { r.wait_ms = 0; }, "approval: bad issue request: wait_ms 0"},
      {"hold without peer", [](IssueRequest& r) { r.peer = {}; }, "approval: a hold needs an identified peer"},
      {"retry without peer", [](IssueRequest& r) { r.mode = Mode::kRetry; r.peer = {}; }, ""},
  };
  for (const Case& c : cases) {
    IssueRequest r = Req();
    c.edit(r);
    auto is = b_->Issue(r);
    if (c.want.empty()) {
      EXPECT_TRUE(is) << c.name;
    } else {
      ASSERT_FALSE(is) << c.name;
      EXPECT_EQ(is.error().Text(), c.want) << c.name;
    }
  }
}

TEST_F(BrokerTest, JoinsAndSeparateRequests) {
  Make();
  auto a = b_->Issue(Req("tu-1"));
  auto b = b_->Issue(Req("tu-2"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  clk_.Advance(5s);
  auto j = b_->Issue(Req("tu-1"));
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->shared);
  EXPECT_EQ(j->id, a->id);
  EXPECT_EQ(j->digest, a->digest);
  EXPECT_EQ(j->challenge, a->challenge);
  EXPECT_EQ(j->expires_at, a->expires_at);
  EXPECT_NE(j->hold_id, a->hold_id);
  EXPECT_EQ(j->wait_ms, 55000);
  IssueRequest remote = Req("tu-1");
  remote.surface = "remote";
  auto r = b_->Issue(remote);
  ASSERT_TRUE(r);
  EXPECT_NE(r->id, a->id);
  auto t1 = b_->Issue(Req("x", Mode::kRetry));
  auto t2 = b_->Issue(Req("y", Mode::kRetry));
  ASSERT_TRUE(t1 && t2);
  EXPECT_TRUE(t2->shared);
  EXPECT_FALSE(t2->Hold());
  EXPECT_EQ(b_->counters().requested, 4);
  EXPECT_EQ(b_->counters().held, 4);
  EXPECT_EQ(b_->HeldCount("2"), 3);
  // After a decision the same call makes a new request.
  ASSERT_TRUE(b_->Decide(a->id, "deny", "", std::nullopt, Alice()));
  auto again = b_->Issue(Req("tu-1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->shared);
  EXPECT_NE(again->id, a->id);
}

TEST_F(BrokerTest, PendingCapOf200) {
  Make();
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(b_->Issue(Req("tu-" + std::to_string(i))));
  auto last = b_->Issue(Req("tu-199"));
  ASSERT_TRUE(last);
  auto over = b_->Issue(Req("tu-200"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().SameAs(Error(kErrQueueAtCapacity)) || Is(over.error(), kErrQueueAtCapacity));
  EXPECT_EQ(over.error().Text(), "approval queue at capacity");
  EXPECT_TRUE(b_->Issue(Req("tu-5")));  // a join still works
}

TEST_F(BrokerTest, AttachRefusals) {
  Make();
  auto is = b_->Issue(Req());
  ASSERT_TRUE(is);
  PeerCred other = kPeer;
  other.start_time++;
  struct Case {
    std::string hold, digest;
    int64_t budget;
    PeerCred peer;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"nope", is->digest, 1000, kPeer, &kErrUnknownHold},
      {is->hold_id, is->digest, 1000, other, &kErrWaiterPeer},
      {is->hold_id, "bad", 1000, kPeer, &kErrWaiterDigest},
      {is->hold_id, is->digest, 0, kPeer, &kErrWaiterBudget},
  };
  for (const Case& c : cases) {
    auto w = b_->Attach(c.hold, c.digest, c.budget, c.peer);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), *c.want)) << w.error().Text();
  }
  EXPECT_EQ(b_->counters().peer_rejected, 1);
  auto w = b_->Attach(is->hold_id, is->digest, 30000, kPeer);
  ASSERT_TRUE(w);
  EXPECT_TRUE(Is(b_->Attach(is->hold_id, is->digest, 30000, kPeer).error(), kErrWaiterExists));
  auto is2 = b_->Issue(Req("tu-2"));
  auto j = b_->Issue(Req("tu-2"));
  auto w2 = b_->Attach(is2->hold_id, is2->digest, 30000, kPeer);
  (*w2)->Detach(DetachKind::kInterrupted);
  EXPECT_TRUE(Is(b_->Attach(is2->hold_id, is2->digest, 30000, kPeer).error(), kErrWaiterExists));
  (void)j;
}

TEST_F(BrokerTest, WaiterBudgetBeforeAndAtExpiry) {
  Make();
  // A budget shorter than the request: "expired" to the waiter, the lone hold cancels it.
  auto a = b_->Issue(Req("a"));
  auto wa = b_->Attach(a->hold_id, a->digest, 10000, kPeer);
  // A joined request keeps going while another hold is live.
  auto c = b_->Issue(Req("c"));
  auto cj = b_->Issue(Req("c"));
  auto wc = b_->Attach(c->hold_id, c->digest, 10000, kPeer);
  auto wcj = b_->Attach(cj->hold_id, cj->digest, 120000, kPeer);
  // A budget longer than the request: the deadline is the expiry.
  auto e = b_->Issue(Req("e"));
  auto we = b_->Attach(e->hold_id, e->digest, 120000, kPeer);
  ASSERT_TRUE(wa && wc && wcj && we);
  Advance(10s);
  auto ra = (*wa)->TryReceive();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->outcome, "expired");
  EXPECT_EQ(ra->method, "none");
  EXPECT_EQ(b_->StatusOf(a->id)->status, "cancelled");
  EXPECT_EQ(b_->StatusOf(a->id)->reason, "waiter_gone");
  EXPECT_EQ((*wc)->TryReceive()->outcome, "expired");
  EXPECT_EQ(b_->StatusOf(c->id)->status, "pending");
  Advance(50s);
  EXPECT_EQ(b_->StatusOf(e->id)->status, "expired");
  EXPECT_EQ((*we)->TryReceive()->outcome, "expired");
  EXPECT_EQ((*wcj)->TryReceive()->outcome, "expired");
}

// On the system clock the ticker sleeps until the next timer or sweep, and a
// timer armed while it sleeps (here with the sweep an hour away) wakes it.
TEST_F(BrokerTest, OnTheSystemClockATimerArmedWhileTheTickerSleepsFiresOnTime) {
  Config c = BaseConfig();
  c.clock = nullptr;
  c.sweep_interval = 1h;
  Make(std::move(c));
  b_->Start(task::Background());
  std::this_thread::sleep_for(20ms);  // the ticker is asleep, nothing due
  auto a = b_->Issue(Req("a"));
  ASSERT_TRUE(a);
  const auto armed = std::chrono::steady_clock::now();
  auto w = b_->Attach(a->hold_id, a->digest, 200, kPeer);
  ASSERT_TRUE(w);
  auto r = (*w)->Wait(10s);
  ASSERT_TRUE(r) << "the waiter's deadline never fired";
  EXPECT_EQ(r->outcome, "expired");
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 150ms);
}

TEST_F(BrokerTest, DetachInterruptedVersusAbandoned) {
  Make();
  auto a = b_->Issue(Req("a"));
  auto wa = b_->Attach(a->hold_id, a->digest, 10000, kPeer);
  EXPECT_EQ((*wa)->Classify(clk_.Now().wall), DetachKind::kInterrupted);
  (*wa)->Detach(DetachKind::kInterrupted);
  EXPECT_EQ(b_->StatusOf(a->id)->reason, "interrupted");
  auto c = b_->Issue(Req("c"));
  auto wc = b_->Attach(c->hold_id, c->digest, 10000, kPeer);
  EXPECT_EQ((*wc)->Classify(clk_.Now().wall + 10s), DetachKind::kAbandoned);
  (*wc)->Detach(DetachKind::kAbandoned);
  EXPECT_EQ(b_->StatusOf(c->id)->reason, "waiter_gone");
  EXPECT_EQ(b_->counters().hold_wait_abandoned, 1);
  const auto types = Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "APPROVAL_HOLD_ABANDONED/pending"), 1);
  // Two live holds: one leaving keeps the request.
  auto d = b_->Issue(Req("d"));
  auto dj = b_->Issue(Req("d"));
  auto wd = b_->Attach(d->hold_id, d->digest, 10000, kPeer);
  auto wdj = b_->Attach(dj->hold_id, dj->digest, 10000, kPeer);
  (*wd)->Detach(DetachKind::kInterrupted);
  EXPECT_EQ(b_->StatusOf(d->id)->status, "pending");
  (void)wdj;
}

TEST_F(BrokerTest, AllowsWithES256AndRS256Proofs) {
  TestKey rs = TestKey::Generate("RS256");
  ASSERT_TRUE(keys_->Enroll("bob", "RS256", rs.SPKI(), true));
  Make();
  auto a = b_->Issue(Req("a"));
  auto w = b_->Attach(a->hold_id, a->digest, 30000, kPeer);
  ASSERT_TRUE(b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()));
  auto res = (*w)->TryReceive();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->outcome, "approved");
  EXPECT_EQ(res->method, "se_user_presence");
  EXPECT_EQ(res->decided_by, "Alice A");
  EXPECT_EQ(b_->StatusOf(a->id)->status, "consumed");
  EXPECT_EQ(rechecks_.load(), 1);

  IssueRequest rb = Req("b");
  rb.digest_input.console_user = "bob";
  auto b = b_->Issue(rb);
  ASSERT_TRUE(b_->Decide(b->id, "allow", "", ProofFor(*b, rs), Approver{"", "bob", "2", "", ""}));
  auto wb = b_->Attach(b->hold_id, b->digest, 30000, kPeer);
  auto rbres = (*wb)->TryReceive();
  ASSERT_TRUE(rbres);
  EXPECT_EQ(rbres->method, "windows_hello");
  EXPECT_EQ(rbres->decided_by, "bob");
  // The window for the execution report: unreported after 30 s counts.
  Advance(31s);
  EXPECT_EQ(b_->counters().approved_not_executed, 2);
}

TEST_F(BrokerTest, RefusedProofs) {
  TestKey other = TestKey::Generate("ES256");
  Make();
  auto a = b_->Issue(Req("a"));
  struct Case {
    std::string name;
    std::optional<Proof> proof;
    Approver approver;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, Alice(), "approval: allow requires a presence proof"},
      {"1025 bytes", Proof{"ES256", std::string(1025, 'x')}, Alice(), "approval: proof larger than 1 KiB"},
      {"wrong key", ProofFor(*a, other), Alice(), "approval: presence proof rejected: presence: signature does not verify"},
      {"wrong algorithm", Proof{"RS256", "sig"}, Alice(),
       "approval: presence proof rejected: presence: proof algorithm differs from the pinned key"},
      {"other user", ProofFor(*a, es_), Approver{"", "mallory", "2", "", ""},
       "approval: approver is not the request's console user and session"},
      {"other os session", ProofFor(*a, es_), Approver{"", "alice", "3", "", ""},
       "approval: approver is not the request's console user and session"},
      {"remote on local", std::nullopt, Approver{"remote", "", "", "", "{}"},
       "approval: approver kind does not match the request's surface"},
  };
  for (const Case& c : cases) {
    auto st = b_->Decide(a->id, "allow", "", c.proof, c.approver);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << c.name << ": " << st.error().Text();
  }
  EXPECT_EQ(b_->counters().proof_rejected, 4);
  EXPECT_EQ(b_->StatusOf(a->id)->status, "pending");
  EXPECT_EQ(b_->Decide(a->id, "allow", "be careful", ProofFor(*a, es_), Alice()).error().Text(),
            "approval: guidance is only carried by a deny");
  // A decision at the expiry ends the request "expired".
  clk_.Advance(60s);
  EXPECT_TRUE(Is(b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()).error(), kErrRequestExpired));
  EXPECT_EQ(b_->StatusOf(a->id)->status, "expired");
}

TEST_F(BrokerTest, RecheckChangedOrFailing) {
  Make();
  on_recheck_ = [](const RecheckInput&) { return RecheckResult{false, "pack:new", std::nullopt}; };
  auto a = b_->Issue(Req("a"));
  auto st = b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice());
  EXPECT_TRUE(Is(st.error(), kErrPolicyChanged));
  EXPECT_EQ(b_->StatusOf(a->id)->reason, "policy_changed");
  on_recheck_ = [](const RecheckInput&) { return RecheckResult{false, "", Error("pack unreadable")}; };
  auto c = b_->Issue(Req("c"));
  st = b_->Decide(c->id, "allow", "", ProofFor(*c, es_), Alice());
  EXPECT_EQ(st.error().Text(), "approval: policy re-check failed: pack unreadable");
  EXPECT_EQ(b_->StatusOf(c->id)->status, "pending");
  on_recheck_ = [](const RecheckInput& in) { return RecheckResult{true, in.policy_hash, std::nullopt}; };
  st = b_->Decide(c->id, "allow", "", ProofFor(*c, es_), Alice());
  EXPECT_TRUE(Is(st.error(), kErrPolicyChanged));
}

TEST_F(BrokerTest, AllowRefusedWithoutItsRowWhileDenyWorks) {
  Config c = BaseConfig();
  WithStore(c);
  c.write_behind_cap = 1;
  Make(std::move(c));  // not started: the queue fills
  auto first = b_->Issue(Req("a"));
  auto dropped = b_->Issue(Req("b"));
  ASSERT_TRUE(first && dropped);
  EXPECT_EQ(b_->counters().persist_dropped, 1);
  EXPECT_EQ(b_->Decide(dropped->id, "allow", "", ProofFor(*dropped, es_), Alice()).error().Text(),
            std::string(kErrRowNotPersisted.text));
  EXPECT_EQ(rechecks_.load(), 0);  // refused before any wait
  EXPECT_TRUE(b_->Decide(dropped->id, "deny", "", std::nullopt, Alice()));
  EXPECT_EQ(b_->counters().persist_dropped, 1);  // later writes of a dropped row are not queued
  std::lock_guard lock(ev_mu_);
  EXPECT_EQ(losses_, std::vector<std::string>{"dropped:insert"});
}

TEST_F(BrokerTest, AllowRefusedAfterAFailedInsert) {
  Config c = BaseConfig();
  WithStore(c);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store_->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600));
  Make(std::move(c));
  b_->Start(task::Background());
  auto a = b_->Issue(Req("a"));
  auto st = b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string(kErrRowNotPersisted.text) + ": approval queue at capacity");
  EXPECT_EQ(b_->StatusOf(a->id)->status, "pending");
  EXPECT_TRUE(b_->Decide(a->id, "deny", "", std::nullopt, Alice()));
  EXPECT_EQ(b_->counters().persist_failed, 1);
}

TEST_F(BrokerTest, PersistedRowsCarryVerifyingSignatures) {
  Config c = BaseConfig();
  WithStore(c);
  Make(std::move(c));
  b_->Start(task::Background());
  auto a = b_->Issue(Req("a"));
  auto w = b_->Attach(a->hold_id, a->digest, 30000, kPeer);
  ASSERT_TRUE(b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()));
  auto d = b_->Issue(Req("d"));
  ASSERT_TRUE(b_->Decide(d->id, "deny", "not now", std::nullopt, Alice()));
  ASSERT_TRUE(b_->Shutdown(task::WithTimeout(task::Background(), 3s)));
  EXPECT_EQ(*store_->VerifiedHeldStatus(a->id), "consumed");
  EXPECT_EQ(*store_->VerifiedHeldStatus(d->id), "denied");
  auto row = store_->GetHeld(d->id);
  EXPECT_EQ((*row)->Guidance, "not now");
  EXPECT_EQ((*row)->HoldID, d->hold_id);
  EXPECT_EQ(b_->counters().persist_diverged, 0);
  (void)w;
}

TEST_F(BrokerTest, WriteAfterTheDrainEndedIsReported) {
  Config c = BaseConfig();
  WithStore(c);
  Make(std::move(c));
  b_->Start(task::Background());
  auto a = b_->Issue(Req("a"));
  auto w = b_->Attach(a->hold_id, a->digest, 120000, kPeer);
  clk_.Advance(60s);
  b_->RunDue();
  ASSERT_EQ(b_->StatusOf(a->id)->status, "expired");
  ASSERT_TRUE(b_->Shutdown(task::WithTimeout(task::Background(), 3s)));
  b_->ObservePostToolUse("a", "", true);  // the label's write comes after the final flush
  std::lock_guard lock(ev_mu_);
  EXPECT_EQ(losses_, std::vector<std::string>{"dropped:expiry_outcome"});
  EXPECT_EQ(b_->counters().persist_dropped, 1);
  (void)w;
}

TEST_F(BrokerTest, ConcurrentAllowsAndAReportDuringAnAllow) {
  Make();
  auto a = b_->Issue(Req("a"));
  std::latch entered(1), release(1);
  on_recheck_ = [&](const RecheckInput& in) {
    entered.count_down();
    release.wait();
    return RecheckResult{false, in.policy_hash, std::nullopt};
  };
  Status first;
  std::thread t([&] { first = b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()); });
  entered.wait();
  EXPECT_TRUE(Is(b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()).error(), kErrDecisionInProgress));
  EXPECT_FALSE(b_->CancelWithReason(a->id, "key_reset"));
  b_->ObservePostToolUse("a", "grant", true);  // the call ran while the allow was being checked
  release.count_down();
  t.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), kErrRequestNotPending));
  EXPECT_EQ(b_->StatusOf(a->id)->reason, "executed_unapproved");
  EXPECT_EQ(b_->counters().executed_after_refusal, 1);
}

TEST_F(BrokerTest, RetryGrantsAreOneUse) {
  Make();
  auto a = b_->Issue(Req("t1", Mode::kRetry));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Hold());
  ASSERT_TRUE(b_->Decide(a->id, "allow", "", ProofFor(*a, es_), Alice()));
  const std::string gk = GrantKey(Req().digest_input);
  EXPECT_FALSE(b_->ConsumeGrant(gk, "other-rule", "pack:abc", "t2").consumed);
  EXPECT_FALSE(b_->ConsumeGrant(gk, "rule-1", "pack:zzz", "t2").consumed);
  auto c = b_->ConsumeGrant(gk, "rule-1", "pack:abc", "t2");
  EXPECT_TRUE(c.consumed);
  EXPECT_EQ(c.id, a->id);
  EXPECT_EQ(b_->StatusOf(a->id)->status, "consumed");
  EXPECT_FALSE(b_->ConsumeGrant(gk, "rule-1", "pack:abc", "t3").consumed);
  b_->ObservePostToolUse("t2", gk, true);
  Advance(31s);
  EXPECT_EQ(b_->counters().approved_not_executed, 0);
  // A grant unused for 600 s is gone.
  auto b = b_->Issue(Req("t4", Mode::kRetry, "make"));
  ASSERT_TRUE(b_->Decide(b->id, "allow", "", ProofFor(*b, es_), Alice()));
  IssueRequest rb = Req("t4", Mode::kRetry, "make");
  Advance(601s);
  EXPECT_FALSE(b_->ConsumeGrant(GrantKey(rb.digest_input), "rule-1", "pack:abc", "t5").consumed);
  EXPECT_EQ(b_->counters().grant_consumed, 1);
}

TEST_F(BrokerTest, InvalidateAllAndDenySession) {
  Make();
  auto g = b_->Issue(Req("t1", Mode::kRetry));
  ASSERT_TRUE(b_->Decide(g->id, "allow", "", ProofFor(*g, es_), Alice()));
  IssueRequest rr = Req("r1");
  rr.surface = "remote";
  auto remote = b_->Issue(rr);
  auto local = b_->Issue(Req("l1"));
  b_->InvalidateAll();
  EXPECT_EQ(b_->StatusOf(g->id)->reason, "pack_changed");
  EXPECT_EQ(b_->StatusOf(remote->id)->reason, "pack_changed");
  EXPECT_EQ(b_->StatusOf(local->id)->status, "pending");

  auto same = b_->Issue(Req("l2", Mode::kHold, "ls"));
  IssueRequest other_session = Req("l3", Mode::kHold, "pwd");
  other_session.digest_input.session = "sess-2";
  auto other = b_->Issue(other_session);
  IssueRequest other_os = Req("l4", Mode::kHold, "id");
  other_os.os_session = "9";
  auto os = b_->Issue(other_os);
  auto w = b_->Attach(local->hold_id, local->digest, 30000, kPeer);
  ASSERT_TRUE(b_->Decide(local->id, "deny_session", "  stop\n now ", std::nullopt, Alice()));
  auto res = (*w)->TryReceive();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->outcome, "denied");
  ASSERT_TRUE(res->guidance);
  EXPECT_EQ(res->guidance->text, "stop now");
  EXPECT_EQ(res->guidance->by, "Alice A");
  EXPECT_EQ(b_->StatusOf(same->id)->reason, "session_denied_all");
  EXPECT_EQ(b_->StatusOf(other->id)->status, "pending");
  EXPECT_EQ(b_->StatusOf(os->id)->status, "pending");
}

TEST_F(BrokerTest, PostExpiryLabels) {
  Make();
  auto seen = b_->Issue(Req("a"));
  auto w = b_->Attach(seen->hold_id, seen->digest, 120000, kPeer);
  auto gone = b_->Issue(Req("b"));
  auto ran = b_->Issue(Req("c"));
  auto wb = b_->Attach(gone->hold_id, gone->digest, 120000, kPeer);
  auto wc = b_->Attach(ran->hold_id, ran->digest, 120000, kPeer);
  (*wb)->Detach(DetachKind::kInterrupted);  // cancelled: no label
  Advance(60s);
  EXPECT_EQ(b_->StatusOf(seen->id)->status, "expired");
  b_->ObservePostToolUse("c", "", true);
  Advance(30s);
  b_->ObservePostToolUse("a", "", true);  // after the window: a late upgrade
  b_->ObservePostToolUse("c", "", false);  // below "ran": nothing
  EXPECT_EQ(b_->counters().expired_then_upgraded_late, 1);
  Advance(121s);
  EXPECT_EQ(b_->counters().expired_then_ran, 2);
  EXPECT_EQ(b_->InMemory(), 0u);
  (void)w;
  (void)wc;
  // A request nobody attached to is cancelled as undelivered after 10 s.
  auto lone = b_->Issue(Req("d"));
  Advance(10s);
  EXPECT_EQ(b_->StatusOf(lone->id)->reason, "waiter_gone");
  EXPECT_EQ(b_->counters().hold_undelivered, 1);
  // An expiry that reached no live waiter is labelled "unknown" at the window's end.
  auto unk = b_->Issue(Req("e"));
  auto we = b_->Attach(unk->hold_id, unk->digest, 120000, kPeer);
  (void)(*we)->TryReceive();
  clk_.Advance(60s);
  EXPECT_TRUE(Is(b_->DenyUnverified(unk->id, "dashboard").error(), kErrRequestExpired));
  Advance(31s);
  Advance(121s);
  EXPECT_EQ(b_->counters().expired_then_no_execution_observed + b_->counters().expired_then_unknown, 1);
}

TEST_F(BrokerTest, ShutdownDeliversDaemonStopping) {
  Make();
  b_->Start(task::Background());
  auto a = b_->Issue(Req("a"));
  auto w = b_->Attach(a->hold_id, a->digest, 30000, kPeer);
  ASSERT_TRUE(b_->Shutdown(task::WithTimeout(task::Background(), 3s)));
  auto res = (*w)->TryReceive();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->outcome, "cancelled");
  EXPECT_EQ(res->reason, "daemon_stopping");
  EXPECT_TRUE(b_->Shutdown(task::Background()));
  EXPECT_EQ(b_->Issue(Req("b")).error().Text(), "approval: broker stopped");
}

TEST_F(BrokerTest, SnapshotHas35Keys) {
  Make();
  auto a = b_->Issue(Req("a"));
  b_->CancelWithReason(a->id, "remote_post_failed");
  auto s = b_->counters().Snapshot();
  EXPECT_EQ(s.size(), 35u);
  int64_t sum = 0;
  for (std::string_view r : kCancelReasons) sum += s.at("approvals_cancelled_" + std::string(r));
  EXPECT_EQ(s.at("approvals_cancelled"), sum);
  EXPECT_EQ(s.at("approvals_cancelled_remote_post_failed"), 1);
  EXPECT_FALSE(b_->CancelWithReason(a->id, "whatever"));
}

TEST_F(BrokerTest, FailingRandomSourceRefusesIssue) {
  Config c = BaseConfig();
  c.random = [](std::size_t) -> Result<std::string> { return Fail(Error("no entropy")); };
  Make(std::move(c));
  auto is = b_->Issue(Req());
  ASSERT_FALSE(is);
  EXPECT_TRUE(Is(is.error(), kErrRandomFailed));
  EXPECT_EQ(b_->InMemory(), 0u);
}

TEST_F(BrokerTest, ClosedRequestsAreCapped) {
  Config c = BaseConfig();
  c.retain_closed_max = 16;
  Make(std::move(c));
  for (int i = 0; i < 200; ++i) {
    auto is = b_->Issue(Req("t" + std::to_string(i)));
    ASSERT_TRUE(is);
    auto w = b_->Attach(is->hold_id, is->digest, 1000, kPeer);
    (*w)->Detach(DetachKind::kInterrupted);
  }
  EXPECT_LE(b_->InMemory(), 17u);
  EXPECT_GE(b_->counters().closed_evicted, 183);
}

TEST_F(BrokerTest, DaemonOperations) {
  Make();
  auto a = b_->Issue(Req("a"));
  auto b = b_->Issue(Req("b"));
  EXPECT_EQ(b_->PendingFor("alice", "2").size(), 2u);
  EXPECT_TRUE(b_->PendingFor("alice", "3").empty());
  EXPECT_FALSE(b_->CancelUndeliveredHold("nope"));
  EXPECT_TRUE(b_->CancelUndeliveredHold(a->hold_id));
  EXPECT_FALSE(b_->CancelUndeliveredHold(a->hold_id));
  EXPECT_EQ(b_->DenyWithReason("unknown", "other").error().Text(),
            "deny with reason: \"other\" is not a daemon deny reason");
  {
    std::lock_guard lock(ev_mu_);
    events_.clear();
  }
  ASSERT_TRUE(b_->DenyUnverified(b->id, "dashboard"));
  EXPECT_EQ(Types(), (std::vector<std::string>{"APPROVAL_RESOLVED/denied", "APPROVAL_DECIDED/denied"}));
  auto c = b_->Issue(Req("c"));
  clk_.Advance(60s);
  EXPECT_TRUE(Is(b_->DenyUnverified(c->id, "dashboard").error(), kErrRequestExpired));
  EXPECT_EQ(b_->StatusOf(c->id)->status, "expired");
  auto g = b_->Issue(Req("g", Mode::kRetry));
  ASSERT_TRUE(b_->Decide(g->id, "allow", "", ProofFor(*g, es_), Alice()));
  auto p = b_->Issue(Req("p"));
  EXPECT_EQ(b_->CancelConsoleUser("alice", "key_reset"), 2);
  EXPECT_EQ(b_->StatusOf(p->id)->reason, "key_reset");
  EXPECT_EQ(b_->CancelConsoleUser("", "key_reset"), 0);
}

}  // namespace
}  // namespace tovra::approval
