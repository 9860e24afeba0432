#include "internal/approval/remote_surface.h"

#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/json/writer.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const PeerCred kPeer{0, 4242, 777, "S-1-5-21-1"};

class FakeAPI : public RemoteApprovalAPI {
 public:
  Result<std::vector<std::string>> PollDecisions(const task::Context&, std::string_view, int) override {
    std::lock_guard lock(mu);
    ++polls;
    if (poll_results.empty()) return Fail(Error("network down"));
    auto r = poll_results.front();
    poll_results.erase(poll_results.begin());
    if (!r) return Fail(Error("status 502"));
    return *r;
  }
  Result<Posted> PostHold(const task::Context&, std::string_view, const RemoteHoldPost& post) override {
    std::lock_guard lock(mu);
    posts.push_back(post);
    if (refuse_status != 0) {
      return Fail(Error("remote hold: refused").WithDetail(std::make_shared<HoldRefused>(refuse_status, refuse_reason)));
    }
    return Posted{"hold-" + std::to_string(posts.size()), 201};
  }
  std::mutex mu;
  std::vector<RemoteHoldPost> posts;
  int refuse_status = 0;
  std::string refuse_reason;
  std::vector<std::optional<std::vector<std::string>>> poll_results;
  int polls = 0;
};

class FakeRuntime : public RemoteRuntime {
 public:
  DigestInput DigestInputFor(std::string_view user, const RemoteFinding& f, const hookwire::Event& e) override {
    return DigestInput{"host", std::string(user), e.session_id, e.platform, e.tool_name, e.tool_input, e.cwd,
                       f.rule_id, f.policy_hash};
  }
  std::string Consequence(std::string_view tool, std::string_view input) override {
    return std::string(tool) + " " + std::string(input);
  }
  void RememberPre(std::string_view, const RemoteFinding&, const hookwire::Event&) override { ++remembered; }
  std::shared_ptr<const RecheckContext> RecheckContextOf(const hookwire::Event&, const RemoteFinding&) override {
    return nullptr;
  }
  std::string HoldMatchClass(const RemoteFinding&) override { return "literal"; }
  std::string HookPackMessage(std::string_view tool, std::string_view, const RemoteFinding& f) override {
    return "this action (" + std::string(tool) + ") requires your approval under your organization's security "
           "policy (rule " + f.rule_id + ").";
  }
  int remembered = 0;
};

struct Signer {
  std::string seed, pub;
  Signer() {
    seed = std::string(crypto::GenerateEd25519Seed()->view());
    pub = *crypto::Ed25519PublicFromSeed(seed);
  }
};

class RemoteSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.clock = &clk_;
    c.recheck = [](const RecheckInput& in) { return RecheckResult{false, in.policy_hash, std::nullopt}; };
    auto verifier = std::make_shared<remotedecision::Verifier>(
        PackDecisionKey([this] { return std::pair<int64_t, std::string>{0, crypto::Base64Encode(signer_.pub)}; }), 4096);
    c.remote = std::make_shared<RemoteVerifierAdapter>(verifier, ids_);
    broker_ = std::make_unique<Broker>(std::move(c));
    api_ = std::make_shared<FakeAPI>();
    RemoteSurface::Options o;
    o.ids = ids_;
    o.budget_sec = 60;
    o.api = api_;
    o.versions = [](std::string_view) { return std::string("2.1.282"); };
    o.sleep = [this](const task::Context&, std::chrono::nanoseconds d) {
      sleeps_.push_back(d);
      return sleeps_.size() < max_sleeps_;
    };
    auto s = RemoteSurface::New(*broker_, std::move(o));
    ASSERT_TRUE(s);
    surface_ = std::move(*s);
  }
  void TearDown() override {
    surface_.reset();
    (void)broker_->Shutdown(task::Background());
  }
  hookwire::Event Ev(std::string tool_use = "tu-1", int64_t budget_ms = 90000, std::string cmd = "make deploy") {
    hookwire::Event e;
    e.platform = "claude-code";
    e.session_id = "sess";
    e.tool_name = "Bash";
    e.tool_input = R"({"command":")" + cmd + R"("})";
    e.cwd = "/srv/app/";
    e.tool_use_id = std::move(tool_use);
    e.hold_budget_ms = budget_ms;
    return e;
  }
  hookwire::Verdict Hold(const hookwire::Event& e, bool identified = true) {
    hookwire::Verdict ask;
    ask.mode = "enforce";
    ask.decision = "ask";
    auto v = surface_->Verdict(rt_, identified, finding_, e, RemotePeer{kPeer, "2", "alice"}, ask);
    surface_->WaitPosts();
    return v;
  }
  std::string Decision(const std::string& request_id, const std::string& hold_id, const std::string& verdict,
                       const Issued& is) {
    remotedecision::Decision d;
    d.v = 1;
    d.org_id = ids_.org_id;
    d.workload_id = ids_.workload_id;
    d.run_id = ids_.run_id;
    d.request_id = request_id;
    d.hold_id = hold_id;
    d.challenge = crypto::Base64Encode(is.challenge);
    d.binding_digest = is.digest;
    d.pack_hash = finding_.policy_hash;
    d.verdict = verdict;
    d.approver = "ops@example";
    d.expires_at = FormatTime(is.expires_at);
    d.sig = crypto::Base64Encode(*crypto::Ed25519Sign(signer_.seed, remotedecision::SigningBytes(d)));
    json::Writer w;
    w.BeginObject();
    w.IntField("v", 1);
    w.StringField("org_id", d.org_id);
    w.StringField("workload_id", d.workload_id);
    w.StringField("run_id", d.run_id);
    w.StringField("request_id", d.request_id);
    w.StringField("hold_id", d.hold_id);
    w.StringField("challenge", d.challenge);
    w.StringField("binding_digest", d.binding_digest);
    w.StringField("pack_hash", d.pack_hash);
    w.StringField("verdict", d.verdict);
    w.StringField("approver", d.approver);
    w.StringField("guidance", d.guidance);
    w.StringField("expires_at", d.expires_at);
    w.StringField("sig", d.sig);
    w.EndObject();
    return *w.Finish();
  }

  clock::Fake clk_{system_clock::time_point(std::chrono::seconds(1800000000))};
  RemoteRunIDs ids_{"org", "wl", "run"};
  RemoteFinding finding_{"require_approval", "rule-9", "Deploys", "pack:abc"};
  Signer signer_;
  std::unique_ptr<Broker> broker_;
  std::shared_ptr<FakeAPI> api_;
  FakeRuntime rt_;
  std::unique_ptr<RemoteSurface> surface_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t max_sleeps_ = 1;
};

TEST_F(RemoteSurfaceTest, CannotBeHeld) {
  const std::string tail = " Denied: this call cannot be held.";
  for (auto [name, e, identified] : std::vector<std::tuple<std::string, hookwire::Event, bool>>{
           {"no tool use id", Ev(""), true},
           {"unidentified", Ev(), false},
           {"no budget", Ev("tu", 0), true},
           {"budget 1000", Ev("tu", 1000), true}}) {
    auto v = Hold(e, identified);
    EXPECT_TRUE(v.message.ends_with(tail)) << name << ": " << v.message;
    EXPECT_FALSE(v.hold) << name;
  }
}

TEST_F(RemoteSurfaceTest, HoldPostedAndBudgets) {
  auto v = Hold(Ev("a", 90000));
  ASSERT_TRUE(v.hold) << v.message;
  EXPECT_EQ(v.hold->wait_ms, 45000);
  EXPECT_EQ(v.decision, "deny");
  EXPECT_TRUE(v.message.ends_with(" Nothing was executed. Waiting for an approver in the Tovra dashboard."));
  ASSERT_EQ(api_->posts.size(), 1u);
  EXPECT_EQ(api_->posts[0].canonical_request.cwd, "/srv/app");
  EXPECT_EQ(api_->posts[0].rule_name, "Deploys");
  EXPECT_EQ(Hold(Ev("b", 30000)).hold->wait_ms, 29000);
  // A shared hold is answered but not posted again.
  auto shared = Hold(Ev("a", 90000));
  ASSERT_TRUE(shared.hold);
  EXPECT_EQ(api_->posts.size(), 2u);
  // Three pending: the fourth call is refused.
  ASSERT_TRUE(Hold(Ev("c", 90000, "x")).hold);
  EXPECT_TRUE(Hold(Ev("d", 90000, "y")).message.ends_with(" Denied: approval hold cap reached for this run."));
  EXPECT_EQ(rt_.remembered, 4);
}

TEST_F(RemoteSurfaceTest, BoundsAndWorkingDirectory) {
  const std::string key = "AKIA" + std::string(16, 'B');
  hookwire::Event big = Ev("a", 90000, key + " sk-" + std::string(20, 'y') + " bearer " + std::string(4090, 'x'));
  auto v = Hold(big);
  EXPECT_TRUE(v.message.ends_with(" Denied: masked value 3 too large (4097 bytes, limit 4096).")) << v.message;
  EXPECT_FALSE(v.hold);
  for (auto [cwd, want] : std::vector<std::pair<std::string, std::string>>{{"/", "/"}, {"", "."}, {"/srv/", "/srv"}}) {
    hookwire::Event e = Ev("cwd" + want, 90000, "pwd " + want);
    e.cwd = cwd;
    auto held = Hold(e);
    ASSERT_TRUE(held.hold) << held.message;
    EXPECT_EQ(api_->posts.back().canonical_request.cwd, want);
    ASSERT_TRUE(broker_->CancelWithReason(api_->posts.back().request_id, "interrupted"));
  }
}

TEST_F(RemoteSurfaceTest, RunCapOf20) {
  for (int i = 0; i < 20; ++i) {
    auto v = Hold(Ev("t" + std::to_string(i), 90000, "c" + std::to_string(i)));
    ASSERT_TRUE(v.hold) << i << v.message;
    ASSERT_TRUE(broker_->CancelWithReason(api_->posts.back().request_id, "interrupted"));
  }
  EXPECT_TRUE(Hold(Ev("t20", 90000, "c20")).message.ends_with(" Denied: approval hold cap reached for this run."));
}

TEST_F(RemoteSurfaceTest, FailedPosts) {
  api_->refuse_status = 409;
  api_->refuse_reason = "no_approval_channel";
  auto v = Hold(Ev("a"));
  ASSERT_TRUE(v.hold);
  auto st = broker_->StatusOf(api_->posts[0].request_id);
  EXPECT_EQ(st->status, "denied");
  EXPECT_EQ(st->reason, "no_approval_channel");
  api_->refuse_status = 500;
  api_->refuse_reason = "boom";
  ASSERT_TRUE(Hold(Ev("b", 90000, "z")).hold);
  EXPECT_EQ(broker_->StatusOf(api_->posts[1].request_id)->reason, "remote_post_failed");
}

TEST_F(RemoteSurfaceTest, SignedDecisionsReachTheBroker) {
  auto v = Hold(Ev("a"));
  ASSERT_TRUE(v.hold);
  const RemoteHoldPost& post = api_->posts[0];
  auto w = broker_->Attach(v.hold->id, v.hold->digest, 90000, kPeer);
  ASSERT_TRUE(w);
  auto view = broker_->ViewOf(post.request_id);
  Issued is{view->id, v.hold->id, view->digest, view->challenge, 0, view->expires_at, false};
  surface_->Handle(Decision(post.request_id, "unknown-hold", "allow", is));
  EXPECT_EQ(surface_->ignored(), 1);
  surface_->Handle(Decision(post.request_id, "hold-1", "ALLOW", is));
  EXPECT_EQ(surface_->ignored(), 2);
  const std::string allow = Decision(post.request_id, "hold-1", "allow", is);
  surface_->Handle(allow);
  EXPECT_EQ(surface_->decided(), 1);
  auto res = (*w)->TryReceive();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->outcome, "approved");
  EXPECT_EQ(res->method, "remote_decision");
  EXPECT_EQ(res->decided_by, "ops@example");
  surface_->Handle(allow);  // a second copy finds no hold
  EXPECT_EQ(surface_->ignored(), 3);
  // A tampered decision is refused and cancels its request.
  auto v2 = Hold(Ev("b", 90000, "other"));
  auto view2 = broker_->ViewOf(api_->posts[1].request_id);
  Issued is2{view2->id, v2.hold->id, view2->digest, view2->challenge, 0, view2->expires_at, false};
  std::string bad = Decision(view2->id, "hold-2", "deny", is2);
  bad.replace(bad.find("ops@example"), 3, "bad");
  surface_->Handle(bad);
  EXPECT_EQ(surface_->rejected(), 1);
  EXPECT_EQ(broker_->StatusOf(view2->id)->reason, "remote_decision_rejected");
}

TEST_F(RemoteSurfaceTest, PollBackoff) {
  api_->poll_results = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt};
  max_sleeps_ = 9;
  surface_->Run(task::Background());
  ASSERT_EQ(sleeps_.size(), 9u);
  const std::vector<std::chrono::seconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sleeps_[i], want[i]) << i;
  EXPECT_LE(sleeps_[7], 500ms);
  EXPECT_GT(sleeps_[7], 400ms);
  EXPECT_EQ(sleeps_[8], 1s);  // reset after a success
}

TEST(RemoteMask, MarkersInKindOrder) {
  auto m = MaskCanonicalAction(
      "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz' AKIAABCDEFGHIJKLMNOP bearer "
      "ZYXWVUTSRQPONMLKJIHGFEDCBA== \u00ABmasked:9\u00BB");
  EXPECT_EQ(m.action,
            "curl -H 'Authorization: \u00ABmasked:2\u00BB' \u00ABmasked:1\u00BB \u00ABmasked:3\u00BB "
            "\u00AB\u200Bmasked:9\u00BB");
  ASSERT_EQ(m.fields.size(), 3u);
  EXPECT_EQ(m.fields[0].kind, "aws_access_key");
  EXPECT_EQ(m.fields[1].kind, "bearer");
  EXPECT_EQ(m.values[2].value, "bearer ZYXWVUTSRQPONMLKJIHGFEDCBA==");
  auto pk = MaskCanonicalAction("x -----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY----- y");
  EXPECT_EQ(pk.action, "x \u00ABmasked:1\u00BB y");
}

TEST(RemoteBits, ClockKeyAndSleep) {
  MonoClock c;
  const auto t = system_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(c.At(t), t);
  EXPECT_EQ(c.At(t - 5s), t);
  for (int n : {31, 33}) {
    auto k = PackDecisionKey([n] { return std::pair<int64_t, std::string>{0, crypto::Base64Encode(std::string(n, 'k'))}; });
    EXPECT_FALSE(k()) << n;
  }
  EXPECT_FALSE(PackDecisionKey([] { return std::pair<int64_t, std::string>{0, "not base64!"}; })());
  EXPECT_TRUE(PackDecisionKey([] { return std::pair<int64_t, std::string>{0, crypto::Base64Encode(std::string(32, 'k'))}; })());
  EXPECT_TRUE(SleepCtx(task::Background(), 0s));
  auto done = task::WithCancel(task::Background());
  done.Cancel();
  EXPECT_FALSE(SleepCtx(done, 0s));
}

}  // namespace
}  // namespace tovra::approval
