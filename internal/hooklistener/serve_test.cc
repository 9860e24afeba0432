#include "internal/hooklistener/serve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hooklistener/test_support.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hooklistener/validate.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hooklistener {
namespace {

using testing::Frame;
using testing::kDefaultVerdictBody;
using testing::Pair;
using testing::ReadAll;
using testing::WriteAll;


// A snapshot in which our own process chain is the peer's tree.
hookadmit::HookPeer SelfPeer(std::int64_t cred) { return hookadmit::SnapshotHookPeer(::getpid()).WithCred(cred); }

std::string EventBody(std::string extra = "") {
  return fmt::format(R"({{"v":"1","platform":"claude-code","session_id":"s1","parent_pid":{},"tool_name":"Bash"{}}})",
                     ::getpid(), extra);
}

class ServeTest : public testing::HookTest {
 protected:
  Outcome Serve(Pair& p, const hookadmit::HookPeer& peer) {
    Outcome o = ServeHookFrame(in_, p.server, peer);
    BookHookFrame(in_, o);
    (void)p.server->Close();
    reply_ = ReadAll(p.client);
    return o;
  }
  Intake in_;
  std::string reply_;
};

TEST_F(ServeTest, ValidEventGetsTheDefaultVerdictBytes) {
  in_.intent_ch = std::make_shared<IntentChannel>(kIntentChannelCapacity);
  Pair p;
  p.Send(Frame(EventBody()));
  Outcome o = Serve(p, SelfPeer(0));
  EXPECT_EQ(o.kind, FrameKind::kRouted);
  EXPECT_EQ(reply_, Frame(kDefaultVerdictBody));
  EXPECT_EQ(in_.ledger.routed.load(), 1u);
  // The judged event went to the recording queue with the daemon's stamps.
  std::optional<HookIntentEnvelope> env = in_.intent_ch->TryReceive();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->anchor_pid, ::getpid());
  EXPECT_EQ(env->evt.peer_pid, ::getpid());
  EXPECT_EQ(env->evt.peer_uid, 0);
  EXPECT_GT(env->evt.peer_start_micros, 0);
  EXPECT_FALSE(env->evt.anchor_refuted);
  EXPECT_EQ(env->verdict, hookwire::Allow());
  EXPECT_EQ(in_.late.Get(LateVerdicts::kAllow).awaited, 1u);
}

TEST_F(ServeTest, ObserversSeeEveryServedFrameAndNoRejectedOne) {
  in_.intent_ch = std::make_shared<IntentChannel>(kIntentChannelCapacity);
  std::vector<std::int64_t> promoted_peers, signalled_anchors;
  in_.observers.ident_promote = [&](hookwire::Event& evt, const hookadmit::HookPeer& peer) {
    promoted_peers.push_back(peer.pid);
    evt.hook_tiered = true;
  };
  in_.observers.subagent_signal = [&](std::int64_t anchor, const std::optional<hookadmit::TrackedSession>& sender,
                                      const hookwire::Event& evt) {
    signalled_anchors.push_back(anchor);
    EXPECT_FALSE(sender.has_value());
    EXPECT_TRUE(evt.hook_tiered);
  };
  {
    Pair p;
    p.Send(Frame(EventBody()));
    ASSERT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRouted);
  }
  {
    Pair p;  // rejected: no tool name
    p.Send(Frame(R"({"v":"1","platform":"claude-code","session_id":"s1","parent_pid":1,"tool_name":""})"));
    ASSERT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRejected);
  }
  EXPECT_EQ(promoted_peers, std::vector<std::int64_t>{::getpid()});
  EXPECT_EQ(signalled_anchors, std::vector<std::int64_t>{::getpid()});
  EXPECT_TRUE(in_.intent_ch->TryReceive()->evt.hook_tiered);
}

TEST_F(ServeTest, MatcherRecordsStampAdmittedFramesInOrderPerSession) {
  in_.intent_ch = std::make_shared<IntentChannel>(kIntentChannelCapacity);
  in_.matcher = std::make_shared<matcher::MatcherRecords>();
  // Off: frames pass unstamped.
  {
    Pair p;
    p.Send(Frame(EventBody()));
    ASSERT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRouted);
    EXPECT_EQ(in_.intent_ch->TryReceive()->matcher, nullptr);
  }
  in_.matcher->SetOn(true);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const char* session : {"s1", "s2", "s1", "s1"}) {
    Pair p;
    p.Send(Frame(fmt::format(R"({{"v":"1","platform":"claude-code","session_id":"{}","parent_pid":{},"tool_name":"Bash"}})",
                             session, ::getpid())));
    ASSERT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRouted);
    auto env = in_.intent_ch->TryReceive();
    ASSERT_TRUE(env && env->matcher);
    EXPECT_EQ(env->matcher->key_kind, "h");
    got.emplace_back(env->matcher->gen, env->matcher->seq);
    std::map<std::string, std::string> labels;
    in_.matcher->Put(labels, env->evt.phase, env->matcher.get());
    EXPECT_NE(labels.at("matcher_records").find(R"("st":"uncaptured")"), std::string::npos);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(in_.matcher->Snapshot().at("stamped"), 4u);
}

TEST_F(ServeTest, EveryRejectionIsUnansweredAndCounted) {
  testutil::TempEnv env;
  const std::int64_t user = hookadmit::kCredUserBase + 3;
  hookadmit::HookPeer unknown;  // never identified
  unknown = unknown.WithCred(0);
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t cred;
    std::vector<hookpipe::SessionState> sessions;
    bool enforce;
    int code;
    bool unknown_peer = false;
  };
  const std::string big_cwd(1025, 'c');
  const std::vector<Case> cases = {
      {"unidentified peer", Frame(EventBody()), -1, {}, false, kRejectPeerUntrusted},
      {"session 0 user", Frame(EventBody()), hookadmit::kCredUserBase, {{1, 0}}, false, kRejectPeerUntrusted},
      {"user of a session not logged on", Frame(EventBody()), user, {{1, 0}}, false, kRejectPeerUntrusted},
      {"user with nobody logged on", Frame(EventBody()), user, {}, false, kRejectPeerNoConsole},
      {"zero length", std::string("\0\0\0\0", 4), 0, {}, false, kRejectBadLength},
      {"over the limit", hookwire::FrameHeader(hookwire::kEventFrameLimit + 1), 0, {}, false, kRejectBadLength},
      {"short body", hookwire::FrameHeader(100) + std::string(50, 'x'), 0, {}, false, kRejectShortBody},
      {"malformed json", Frame(R"({"tool_name":)"), 0, {}, false, kRejectMalformedJSON},
      {"empty tool name", Frame(R"({"v":"1","parent_pid":5})"), 0, {}, false, kRejectEmptyToolName},
      {"field too long", Frame(EventBody(fmt::format(R"(,"cwd":"{}")", big_cwd))), 0, {}, false,
       kRejectFieldInvalid},
      {"reserved namespace", Frame(R"({"tool_name":"tool:x","parent_pid":5})"), 0, {}, false,
       kRejectReservedNamespace},
      {"container without session",
       Frame(R"({"tool_name":"Bash","pid_scope":"container","session_id":"   "})"), 0, {}, false,
       kRejectContainerNoSession},
      {"container with a session of Unicode white space",
       Frame(R"({"tool_name":"Bash","pid_scope":"container","session_id":"\u00a0\u3000"})"), 0, {}, false,
       kRejectContainerNoSession},
      {"zero parent pid", Frame(R"({"tool_name":"Bash","parent_pid":0})"), 0, {}, false, kRejectZeroParentPID},
      {"anchor outside the tree", Frame(R"({"tool_name":"Bash","parent_pid":4194000})"), 0, {}, true,
       kRejectAnchorNotInPeerTree},
      {"peer tree unknown", Frame(EventBody()), 0, {}, true, kRejectAnchorPeerUnknown, true},
      {"approval wait, broker off",
       Frame(R"({"type":"approval_wait","v":1,"hold_id":"h","digest":"d","budget_ms":5})"), 0, {}, false,
       kRejectApprovalWaitUnserved},
  };
  std::uint64_t rejected = 0;
  for (const Case& c : cases) {
    hookpipe::SetSessionLister([s = c.sessions]() -> Result<std::vector<hookpipe::SessionState>> { return s; });
    if (c.enforce) {
      env.SetEnv("TOVRA_HOOK_ANCHOR_ENFORCE", "1");
    } else {
      env.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    }
    const std::uint64_t before = Dropped(DeclaredDrop(c.code));
    Pair p;
    std::thread writer([&] { p.Send(c.bytes); });
    Outcome o = Serve(p, c.unknown_peer ? unknown : SelfPeer(c.cred));
    writer.join();
    EXPECT_EQ(o.kind, FrameKind::kRejected) << c.name;
    EXPECT_EQ(o.reject, c.code) << c.name;
    EXPECT_EQ(reply_, "") << c.name;
    EXPECT_EQ(in_.ledger.rejected.load(), ++rejected) << c.name;
    EXPECT_EQ(Dropped(DeclaredDrop(c.code)), before + 1) << c.name;
  }
  EXPECT_EQ(in_.ledger.routed.load(), 0u);
}

// A body that is not an event is refused with the decoder's own words: the
// parse error, or the first member that does not fit (the frame's type is
// read from the same parse).
TEST_F(ServeTest, MalformedEventNamesItsCause) {
  struct Case {
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"tool_name":)", "hook: malformed JSON: unexpected end of JSON input"},
      {R"({"tool_name":"Bash",})", "hook: malformed JSON: invalid character '}' looking for beginning of object key string"},
      {R"([1])", "hook: malformed JSON: json: cannot decode array into the record Event"},
      {R"({"type":"event","tool_name":"Bash","parent_pid":"5"})",
       "hook: malformed JSON: json: cannot decode string into the field Event.parent_pid of type integer"},
      {R"({"type":7,"tool_name":"Bash","command_words":[{"prog":"rm","depth":"1"}]})",
       "hook: malformed JSON: json: cannot decode string into the field Event.command_words.depth of type integer"},
  };
  for (const Case& c : cases) {
    hooklog::ResetThrottlesForTesting(nullptr);
    const std::size_t seen = Lines().size();
    Pair p;
    std::thread writer([&] { p.Send(Frame(c.body)); });
    Outcome o = Serve(p, SelfPeer(0));
    writer.join();
    EXPECT_EQ(o.reject, kRejectMalformedJSON) << c.body;
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), seen + 1) << c.body;
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
  }
}

TEST_F(ServeTest, SilentOrVanishedPeerIsNoFrame) {
  in_.read_deadline_override = std::chrono::milliseconds(100);
  {
    Pair p;
    WriteAll(p.client, std::string("\0\0", 2));  // half a header, then silence
    Outcome o = Serve(p, SelfPeer(0));
    EXPECT_EQ(o.kind, FrameKind::kNoFrame);
  }
  {
    Pair p;
    p.Send("");
    Outcome o = Serve(p, SelfPeer(0));
    EXPECT_EQ(o.kind, FrameKind::kNoFrame);
  }
  EXPECT_EQ(in_.ledger.no_frame.load(), 2u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ServeTest, UnvouchedAnchorShadowIsServedAndRefuted) {
  testutil::TempEnv env;
  env.SetEnv("TOVRA_HOOK_ANCHOR_ENFORCE", "true");
  in_.intent_ch = std::make_shared<IntentChannel>(4);
  Pair p;
  p.Send(Frame(R"({"tool_name":"Bash","parent_pid":4194000})"));
  Outcome o = Serve(p, SelfPeer(0));
  EXPECT_EQ(o.kind, FrameKind::kRouted);
  EXPECT_EQ(reply_, Frame(kDefaultVerdictBody));
  auto e = in_.intent_ch->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->evt.anchor_refuted);
  EXPECT_EQ(Dropped(DropReasons().anchor_shadow), 1u);
}

TEST_F(ServeTest, LivenessOnlyInRunMode) {
  in_.liveness_peer_uid = [](const hookpipe::Conn&) -> std::int64_t { return 0; };
  for (bool run_mode : {true, false}) {
    in_.run_mode = run_mode;
    Pair p;
    p.Send(Frame(kLivenessBody));
    Outcome o = Serve(p, SelfPeer(0));
    if (run_mode) {
      EXPECT_EQ(o.kind, FrameKind::kRouted);
      EXPECT_EQ(reply_, Frame(kLivenessAnswer));
    } else {
      EXPECT_EQ(o.reject, kRejectEmptyToolName);
      EXPECT_EQ(reply_, "");
    }
  }
}

TEST_F(ServeTest, FullChannelDropsItsOldestEnvelope) {
  in_.intent_ch = std::make_shared<IntentChannel>(kIntentChannelCapacity);
  for (std::size_t i = 0; i < kIntentChannelCapacity; ++i) {
    HookIntentEnvelope e;
    e.primary_event_id = fmt::format("old-{}", i);
    ASSERT_EQ(in_.intent_ch->TrySend(std::move(e)), task::SendResult::kSent);
  }
  Pair p;
  p.Send(Frame(EventBody(R"(,"tool_use_id":"t1")")));
  EXPECT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRouted);
  EXPECT_EQ(reply_, Frame(kDefaultVerdictBody));
  EXPECT_EQ(Dropped(DropReasons().intent_channel_full_head), 1u);
  EXPECT_EQ(in_.intent_ch->Size(), kIntentChannelCapacity);
  EXPECT_EQ(in_.intent_ch->TryReceive()->primary_event_id, "old-1");
}

class SlowDeny : public Judges {
 public:
  Judgement Decide(const hookwire::Event&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(320));
    hookwire::Verdict v = hookwire::Allow();
    v.mode = "enforce";
    v.decision = "deny";
    return {v, "", ""};
  }
  hookwire::Verdict AttachNotices(const hookwire::Event&, hookwire::Verdict v) override { return v; }
  std::uint64_t AdmissionAnchorIdent(std::int64_t, std::int64_t) override { return 0; }
};

TEST_F(ServeTest, LateDenyIsCounted) {
  in_.judges = std::make_shared<SlowDeny>();
  Pair p;
  p.Send(Frame(EventBody()));
  EXPECT_EQ(Serve(p, SelfPeer(0)).kind, FrameKind::kRouted);
  EXPECT_EQ(reply_, Frame(R"({"version":1,"mode":"enforce","decision":"deny"})"));
  EXPECT_EQ(in_.late.Get(LateVerdicts::kDeny).awaited, 1u);
  EXPECT_EQ(in_.late.Get(LateVerdicts::kDeny).late, 1u);
  // A post-phase event's hook does not wait: nothing counted.
  Pair q;
  q.Send(Frame(EventBody(R"(,"phase":"post")")));
  Serve(q, SelfPeer(0));
  EXPECT_EQ(in_.late.Get(LateVerdicts::kDeny).awaited, 1u);
}

TEST(Validate, FieldsAndNames) {
  struct Case {
    const char* name;
    std::string field;  // json key to set
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cwd too long", "cwd", std::string(1025, 'a'), "cwd exceeds 1024 bytes (1025)"},
      {"cwd at the limit", "cwd", std::string(1024, 'a'), ""},
      {"tab in session", "session_id", "a\tb", "session_id contains a control character"},
      {"C1 control", "user", "a\xc2\x85", "user contains a control character"},
      {"replacement char", "tool_name", "Ba\xef\xbf\xbdsh",
       "tool_name was not valid UTF-8 on the wire (it carries U+FFFD)"},
  };
  for (const Case& c : cases) {
    hookwire::Event e;
    e.tool_name = "Bash";
    if (c.field == "cwd") e.cwd = c.value;
    if (c.field == "session_id") e.session_id = c.value;
    if (c.field == "user") e.user = c.value;
    if (c.field == "tool_name") e.tool_name = c.value;
    EXPECT_EQ(ValidateHookFields(e, 0), c.want) << c.name;
  }
  hookwire::Event e;
  e.tool_name = "Bash";
  e.decision = "BLOCK";
  e.platform = "no-such-agent";
  EXPECT_EQ(ValidateHookFields(e, 0), "");
  EXPECT_EQ(e.decision, "BLOCK");
  EXPECT_EQ(e.platform, "unknown");
  hookpipe::SetSessionLister([]() -> Result<std::vector<hookpipe::SessionState>> { return std::vector<hookpipe::SessionState>{}; });
  e.decision = "Block";
  EXPECT_EQ(ValidateHookFields(e, -1), "");
  EXPECT_EQ(e.decision, "allow");
  EXPECT_EQ(e.block_reason, "downgraded: block claimed by uid -1 which may not assert enforcement");
  hookpipe::SetSessionLister(nullptr);

  struct Name {
    std::string name;
    bool claims;
  };
  for (const Name& n : std::vector<Name>{{"agent:Lifecycle", false},
                                         {"agent:UserPrompt", false},
                                         {"agent:Lifecycle:SessionStart", false},
                                         {"agent:Lifecycle:sessionstart_x", true},
                                         {"tool:anything", true},
                                         {"Agent:x", false},
                                         {"agentx:y", false},
                                         {":y", false},
                                         {"Bash", false}}) {
    EXPECT_EQ(HookNameClaimsReservedNamespace(n.name), n.claims) << n.name;
  }
}

TEST(CorrelationID, StableForOneCallFreshOtherwise) {
  hookwire::Event a;
  a.session_id = "s1";
  a.tool_use_id = " toolu_1 ";
  hookwire::Event b = a;
  b.phase = "post";
  b.tool_use_id = "toolu_1";
  const std::string id = HookCorrelationID(a);
  EXPECT_EQ(id, HookCorrelationID(b));
  hookwire::Event wide = a;
  wide.tool_use_id = "\xc2\xa0toolu_1\xe3\x80\x80";  // U+00A0 and U+3000 are white space too
  EXPECT_EQ(id, HookCorrelationID(wide));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  hookwire::Event blank;
  EXPECT_NE(HookCorrelationID(blank), HookCorrelationID(blank));
  EXPECT_EQ(HookCorrelationID(blank)[14], '4');
}

}  // namespace
}  // namespace tovra::hooklistener
