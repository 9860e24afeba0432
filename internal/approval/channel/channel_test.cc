#include "internal/approval/channel/channel.h"

#include <deque>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approval/channel/consequence.h"
#include "internal/approval/channel/enrollment.h"
#include "internal/approval/pipe/frame.h"
#include "internal/approval/pipe/transport.h"
#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/approval/presence_verifier.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::channel {
namespace {

using namespace std::chrono_literals;
using presence::testing::TestKey;

const PeerCred kPeer{501, 4242, 777, "S-1-5-21-1"};

// The platform of these tests: the real helper socket, identities handed out
// in accept order.
class TestPlatform : public platform::ApprovalListener, public platform::PeerVerifier {
 public:
  Result<platform::Listening> ListenApproval(std::string_view endpoint) override {
    auto ln = pipe::Listen(endpoint);
    if (!ln) return Fail(ln.error());
    return platform::Listening{std::shared_ptr<pipe::Listener>(std::move(*ln)), {}};
  }
  Result<platform::ApprovalIdentity> VerifyApprovalPeer(const std::shared_ptr<pipe::Conn>&) override {
    if (block) block->wait();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu);
    if (next.empty()) return Fail(Error("approvalpipe: helper peer: not the helper process this service launched"));
    auto id = next.front();
    next.pop_front();
    return id;
  }
  void Expect(std::string user, std::string session) {
    std::lock_guard lock(mu);
    next.push_back({user, "", session, "pid=1 created=2"});
  }
  std::mutex mu;
  std::deque<platform::ApprovalIdentity> next;
  std::chrono::milliseconds delay{0};
  std::latch* block = nullptr;
};

// A tray helper played by the test.
class FakeHelper {
 public:
  static std::unique_ptr<FakeHelper> Connect(const TestKey* key, bool deliverable = true) {
    auto c = pipe::Dial(pipe::kHelperPipe, 1s);
    EXPECT_TRUE(c) << c.error().Text();
    auto h = std::make_unique<FakeHelper>();
    h->c = std::move(*c);
    auto ch = h->Next();
    if (!ch.starts_with(R"({"type":"challenge")")) return h;
    auto doc = json::Parse(ch);
    auto nonce = crypto::Base64Decode(doc->Root().Find("nonce")->String());
    pipe::Hello hello;
    hello.type = "hello";
    hello.v = 1;
    hello.nonce = *nonce;
    hello.helper_version = "test-1";
    if (key != nullptr) hello.presence_key = pipe::PresenceKey{key->alg(), key->SPKI(), ""};
    hello.notifications_deliverable = deliverable;
    h->Send(*pipe::Encode(hello));
    h->welcome = h->Next();
    return h;
  }
  std::string Next(std::chrono::milliseconds within = 2s) {
    c->SetReadDeadline(std::chrono::steady_clock::now() + within);
    auto f = pipe::ReadFrame(*c, pipe::kHelperOutMax);
    return f ? *f : "<" + f.error().Text() + ">";
  }
  void Send(const std::string& body) { ASSERT_TRUE(pipe::WriteFrame(*c, body, pipe::kHelperInMax)); }
  void Send(const pipe::Inbound& m) { Send(*pipe::Encode(m)); }
  std::unique_ptr<pipe::Conn> c;
  std::string welcome;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    presence::KeyStoreOptions ko;
    auto ks = presence::KeyStore::Open(env_.Path("keys/presence-keys.json").string(), ko);
    ASSERT_TRUE(ks);
    keys_ = std::shared_ptr<presence::KeyStore>(std::move(*ks));
    alice_key_ = TestKey::Generate("ES256");
    ASSERT_TRUE(keys_->Enroll("alice", "ES256", alice_key_.SPKI(), true));
    Config c;
    c.clock = &clk_;
    c.presence = std::make_shared<PresenceRegistry>(keys_);
    c.recheck = [](const RecheckInput& in) { return RecheckResult{false, in.policy_hash, std::nullopt}; };
    broker_ = std::make_unique<Broker>(std::move(c));
  }
  void TearDown() override {
    if (ch_) ch_->Stop(3s);
    (void)broker_->Shutdown(task::WithTimeout(task::Background(), 3s));
  }
  void StartChannel(std::function<void(ChannelOptions&)> edit = {}) {
    ChannelOptions o;
    o.broker = broker_.get();
    o.keys = keys_.get();
    o.guidance = true;
    o.platform.listener = plat_;
    o.platform.peers = plat_;
    if (edit) edit(o);
    ch_ = Channel::Start(std::move(o), std::string(pipe::kHelperPipe));
    ASSERT_NE(ch_, nullptr);
  }
  std::unique_ptr<FakeHelper> Helper(std::string user, std::string session, const TestKey* key) {
    plat_->Expect(std::move(user), std::move(session));
    // The welcome is written only once the helper is in the set.
    return FakeHelper::Connect(key);
  }
  IssueRequest Req(Mode mode, std::string user = "alice", std::string session = "2", std::string tool_use = "tu") {
    IssueRequest r;
    r.mode = mode;
    r.digest_input = DigestInput{"host", user, "sess-1", "claude-code", "Bash", R"({"command":"rm -rf build"})",
                                 "/w", "rule-1", "pack:abc"};
    r.tool_use_id = std::move(tool_use);
    r.os_session = std::move(session);
    r.peer = kPeer;
    r.wait_ms = 60000;
    return r;
  }

  testutil::TempEnv env_;
  clock::Fake clk_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  std::shared_ptr<presence::KeyStore> keys_;
  TestKey alice_key_;
  std::unique_ptr<Broker> broker_;
  std::shared_ptr<TestPlatform> plat_ = std::make_shared<TestPlatform>();
  std::shared_ptr<Channel> ch_;
};

TEST_F(ChannelTest, WelcomeByEnrollment) {
  StartChannel();
  TestKey other = TestKey::Generate("ES256");
  struct Case {
    std::string name, user;
    const TestKey* key;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"pinned key", "alice", &alice_key_,
            R"({"type":"welcome","v":1,"enrolled":true,"guidance":true,"lock_screen_redaction":false})"},
           {"no key", "alice", nullptr,
            R"({"type":"welcome","v":1,"enrolled":false,"deny_only_reason":"no presence key was offered","guidance":true,"lock_screen_redaction":false})"},
           {"another key", "alice", &other,
            R"({"type":"welcome","v":1,"enrolled":false,"deny_only_reason":"a different presence key is pinned for this user; an administrator must reset it","guidance":true,"lock_screen_redaction":false})"},
           {"unpinned user, pinned now", "carol", &other,
            R"({"type":"welcome","v":1,"enrolled":true,"guidance":true,"lock_screen_redaction":false})"},
       }) {
    auto h = Helper(c.user, "2", c.key);
    EXPECT_EQ(h->welcome, c.want) << c.name;
  }
  ASSERT_TRUE(keys_->Get("carol"));
}

TEST_F(ChannelTest, AttestationRequiredAndNoKeyStore) {
  platform::ApprovalPlatform p;
  std::vector<std::string> offered;
  StartChannel([&](ChannelOptions& o) {
    o.platform.require_attested = true;
    o.platform.enroll_attested = [&](const platform::ApprovalIdentity& id, std::string_view, std::string_view,
                                     std::string_view) {
      offered.push_back(id.os_user);
      return false;
    };
  });
  TestKey k = TestKey::Generate("ES256");
  auto h = Helper("dave", "2", &k);
  EXPECT_NE(h->welcome.find(R"("deny_only_reason":"enrollment requires attestation on this platform")"),
            std::string::npos);
  EXPECT_EQ(offered, std::vector<std::string>{"dave"});
  EXPECT_FALSE(keys_->Get("dave"));

  platform::ApprovalIdentity id{"erin", "", "2", ""};
  EXPECT_EQ(Enroll(id, pipe::PresenceKey{"ES256", k.SPKI(), ""}, nullptr, p).deny_only_reason,
            "this machine has no presence key store");
  p.presence["polkit"] = nullptr;
  EXPECT_TRUE(Enroll(id, std::nullopt, nullptr, p).enrolled);
}

TEST_F(ChannelTest, RoutingBySessionAndTheReplay) {
  StartChannel();
  auto retry = broker_->Issue(Req(Mode::kRetry, "alice", "2", "r1"));
  ASSERT_TRUE(retry);
  auto hold = broker_->Issue(Req(Mode::kHold, "alice", "2", "h1"));
  ASSERT_TRUE(hold);
  // Replay at connection: the retry request, not the hold without a waiter.
  auto s2 = Helper("alice", "2", &alice_key_);
  auto first = s2->Next();
  EXPECT_TRUE(first.starts_with(R"({"type":"request","id":")" + retry->id + "\"")) << first;
  EXPECT_EQ(s2->Next(150ms), "<approvalpipe: read deadline exceeded>");
  auto s3 = Helper("alice", "3", &alice_key_);

  // A hold that gets its waiter is delivered to session 2 only.
  auto w = broker_->Attach(hold->hold_id, hold->digest, 30000, kPeer);
  ASSERT_TRUE(w);
  ch_->Deliver(*broker_->ViewOf(hold->id));
  EXPECT_TRUE(s2->Next().starts_with(R"({"type":"request","id":")" + hold->id + "\""));
  EXPECT_EQ(s3->Next(150ms), "<approvalpipe: read deadline exceeded>");
  EXPECT_TRUE(ch_->DeliverableHelper("alice", "3"));
  EXPECT_FALSE(ch_->DeliverableHelper("alice", "4"));
  EXPECT_TRUE(ch_->HasDeliverableHelper("2"));

  // A resolved frame with no console user reaches every helper.
  ch_->Route("", "", pipe::Encode(pipe::Resolved{"x", "cancelled", ""}));
  EXPECT_EQ(s2->Next(), R"({"type":"resolved","id":"x","status":"cancelled"})");
  EXPECT_EQ(s3->Next(), R"({"type":"resolved","id":"x","status":"cancelled"})");

  // Settled: the request's own helper hears it.
  ASSERT_TRUE(broker_->Decide(hold->id, "deny", "", std::nullopt, Approver{"", "alice", "2", "", ""}));
  ch_->Cancel(hold->id);
  EXPECT_TRUE(s2->Next().starts_with(R"({"type":"resolved","id":")" + hold->id + R"(","status":")"));
  EXPECT_EQ(s3->Next(150ms), "<approvalpipe: read deadline exceeded>");
}

TEST_F(ChannelTest, FramesFromTheHelper) {
  StartChannel();
  auto retry = broker_->Issue(Req(Mode::kRetry, "alice", "2", "r1"));
  auto bobs = broker_->Issue(Req(Mode::kRetry, "bob", "2", "b1"));
  auto hold = broker_->Issue(Req(Mode::kHold, "alice", "2", "h1"));
  auto h = Helper("alice", "2", &alice_key_);
  ASSERT_TRUE(h->Next().find(retry->id) != std::string::npos);

  h->Send(pipe::Inbound{"get", "nope", "", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"error","id":"nope","error":"unknown request"})");
  h->Send(pipe::Inbound{"get", bobs->id, "", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"error","id":")" + bobs->id + R"(","error":"unknown request"})");
  h->Send(pipe::Inbound{"get", hold->id, "", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"error","id":")" + hold->id + R"(","error":"unknown request"})")
      << "a hold without a waiter is not shown";
  h->Send(pipe::Inbound{"get", retry->id, "", "", std::nullopt, false, std::nullopt});
  auto full = h->Next();
  EXPECT_TRUE(full.starts_with(R"({"type":"request_full","id":")" + retry->id + "\"")) << full;
  EXPECT_NE(full.find(R"("tool_input":{"command":"rm -rf build"})"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("detail":"rm -rf build")"), std::string::npos) << full;

  // A decide for a hold with no waiter still reaches the broker.
  h->Send(pipe::Inbound{"decide", hold->id, "deny", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"decide_result","id":")" + hold->id + R"(","ok":true})");
  h->Send(pipe::Inbound{"decide", bobs->id, "deny", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"decide_result","id":")" + bobs->id + R"(","ok":false,"error":"unknown request"})");
  h->Send(pipe::Inbound{"decide", retry->id, "maybe", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"decide_result","id":")" + retry->id +
                           R"(","ok":false,"error":"approval: unknown action"})");
  const std::string sig = alice_key_.Sign(presence::Message(retry->id, retry->challenge));
  h->Send(pipe::Inbound{"decide", retry->id, "allow", "", pipe::ProofFrame{"ES256", sig}, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"decide_result","id":")" + retry->id + R"(","ok":true})");
  EXPECT_EQ(broker_->StatusOf(retry->id)->status, "approved");
  h->Send(pipe::Inbound{"get", retry->id, "", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(h->Next(), R"({"type":"resolved","id":")" + retry->id + R"(","status":"approved"})");

  // status: no answer; deliverable follows it.
  h->Send(pipe::Inbound{"status", "", "", "", std::nullopt, false, pipe::NotifyCaps{"banner", "never", "odd", true, 2}});
  for (int i = 0; i < 100 && ch_->DeliverableHelper("alice", "2"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(ch_->DeliverableHelper("alice", "2"));
  auto caps = ch_->NotifyCapsCounters();
  EXPECT_EQ(caps, (std::map<std::string, std::int64_t>{{"approvals_notify_breakthrough_budget_exhausted", 2},
                                                       {"approvals_notify_caps_reported", 1},
                                                       {"approvals_notify_previews_never", 1},
                                                       {"approvals_notify_sound_on", 1},
                                                       {"approvals_notify_style_banner", 1},
                                                       {"approvals_notify_ts_unknown", 1}}));
  h->Send(pipe::Inbound{"status", "", "", "", std::nullopt, true, std::nullopt});
  for (int i = 0; i < 100 && !ch_->DeliverableHelper("alice", "2"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ch_->DeliverableHelper("alice", "2"));

  h->Send("[1,2]");
  EXPECT_EQ(h->Next(), R"({"type":"error","error":"malformed frame"})");
  h->Send(R"({"type":"dance","id":"z"})");
  EXPECT_EQ(h->Next(), R"({"type":"error","id":"z","error":"unknown frame type"})");
  EXPECT_EQ(h->Next(100ms), "<approvalpipe: read deadline exceeded>") << "status had no answer";

  // A bad length ends the connection.
  ASSERT_TRUE(h->c->Write(std::string("\0\1\0\1", 4)));
  EXPECT_EQ(h->Next(), "<EOF>");
  for (int i = 0; i < 200 && ch_->HelperCount() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ch_->HelperCount(), 0);
}

TEST_F(ChannelTest, RefusalsAndCapacity) {
  StartChannel([](ChannelOptions& o) { o.peer_check = 200ms; });
  // Not verified: closed, nothing written.
  auto stranger = FakeHelper::Connect(nullptr);
  EXPECT_EQ(stranger->welcome, "");
  // An early hello: refused at the opening, counted by the broker too.
  plat_->Expect("alice", "2");
  auto early = pipe::Dial(pipe::kHelperPipe, 1s);
  ASSERT_TRUE(pipe::WriteFrame(**early, R"({"type":"hello"})", pipe::kHelperInMax));
  auto err = pipe::ReadFrame(**early, pipe::kHelperOutMax);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, R"j({"type":"error","error":"a frame arrived before the challenge (a helper older than this daemon?)"})j");
  for (int i = 0; i < 100 && ch_->Counters()["approvals_helper_peer_refused"] < 2; ++i) std::this_thread::sleep_for(5ms);
  auto counters = ch_->Counters();
  EXPECT_EQ(counters["approvals_helper_peer_refused"], 2);
  EXPECT_EQ(broker_->counters().peer_rejected.load(), 1);

  // A slow peer check times out.
  plat_->delay = 400ms;
  auto slow = FakeHelper::Connect(nullptr);
  EXPECT_EQ(slow->welcome, "");
  EXPECT_EQ(ch_->Counters()["approvals_helper_peer_timeout"], 1);
  plat_->delay = 0ms;

  // Sixteen connections in the peer check: the seventeenth is closed at once.
  std::latch gate(1);
  plat_->block = &gate;
  std::vector<std::unique_ptr<pipe::Conn>> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::move(*pipe::Dial(pipe::kHelperPipe, 1s)));
  for (int i = 0; i < 100 && ch_->Counters()["approvals_helper_peer_timeout"] < 1; ++i) std::this_thread::sleep_for(1ms);
  auto extra = pipe::Dial(pipe::kHelperPipe, 1s);
  (*extra)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  char b[4];
  auto r = (*extra)->Read(b);
  EXPECT_TRUE(r && *r == 0) << (r ? "" : r.error().Text());
  EXPECT_EQ(ch_->Counters()["approvals_helper_over_capacity"], 1);
  gate.count_down();
  plat_->block = nullptr;
}

TEST_F(ChannelTest, AFullQueueDropsAndCounts) {
  StartChannel();
  auto h = Helper("alice", "2", &alice_key_);
  // The helper reads nothing: the socket fills, then the queue of 64.
  const std::string big = R"({"type":"resolved","id":")" + std::string(250000, 'x') + R"(","status":"denied"})";
  for (int i = 0; i < 80; ++i) ch_->Route("alice", "2", big);
  EXPECT_GT(ch_->Counters()["approvals_helper_send_dropped"], 0);
}

TEST_F(ChannelTest, StopClosesHelpersAndRefusesLateOnes) {
  StartChannel();
  auto h = Helper("alice", "2", &alice_key_);
  ch_->Stop(3s);
  EXPECT_EQ(h->Next(), "<EOF>");
  EXPECT_EQ(ch_->HelperCount(), 0);
  auto late = pipe::Dial(pipe::kHelperPipe, 200ms);
  EXPECT_FALSE(late);
  ch_ = nullptr;
}

TEST(ConsequenceTest, LinesAndCleaning) {
  struct Case {
    std::string tool, input, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Bash", R"({"command":"ls -la"})", "ls -la"},
           {"Edit", R"({"file_path":"/a/b.txt","old_string":"x"})", "Edit /a/b.txt"},
           {"Read", R"({"file_path":"/etc/passwd"})", "Read /etc/passwd"},
           {"NotebookEdit", R"({"notebook_path":"/n.ipynb"})", "NotebookEdit /n.ipynb"},
           {"Bash", "not json", "Bash not json"},
           {"Bash", R"({"command":7})", R"(Bash {"command":7})"},
           {"bash", R"({"command":"ls"})", R"(bash {"command":"ls"})"},
           {"WebFetch", R"({"url":"https://x"})", R"(WebFetch {"url":"https://x"})"},
       }) {
    EXPECT_EQ(ApprovalConsequence(c.tool, c.input), c.want) << c.tool << " " << c.input;
  }
  EXPECT_EQ(NormalizeConsequence("  rm\t\n\u202E-rf  \u00A0build\u200F "), "rm -rf build");
  EXPECT_EQ(NormalizeConsequence("a\tb\n\u202Ec"), "a b c");
  EXPECT_EQ(NormalizeConsequence(""), "");
}

}  // namespace
}  // namespace tovra::approval::channel
