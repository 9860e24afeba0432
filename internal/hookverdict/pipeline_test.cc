#include "internal/hookverdict/pipeline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/hookverdict/judges.h"
#include "internal/hookverdict/shapes.h"
#include "internal/hooklistener/serve.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hookverdict {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class FakePack final : public PackSource {
 public:
  std::optional<PackAnswer> answer;
  std::chrono::milliseconds delay{0};
  bool throws = false;
  bool live = false;
  // While set, Evaluate waits for it (a judge stuck on crafted input).
  std::shared_future<void> gate;
  mutable std::atomic<int> calls{0};

  std::optional<PackAnswer> Evaluate(bool, matcher::JudgeCapture* cap, const hookwire::Event&) const override {
    ++calls;
    if (gate.valid()) gate.wait();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (throws) throw std::runtime_error("bad rule");
    if (cap != nullptr) cap->words_status = "ok";
    return answer;
  }
  std::string HeldDigest() const override { return answer ? answer->digest : ""; }
  bool EnforceLive(std::chrono::system_clock::time_point, bool) const override { return live; }
};

class FakeLegacy final : public LegacyPolicy {
 public:
  cloud::EnforcementResult res;
  mutable std::string platform_seen;
  cloud::EnforcementResult Evaluate(std::string_view, std::string_view platform, std::string_view) const override {
    platform_seen = std::string(platform);
    return res;
  }
  std::string Hash() const override { return "legacy-hash"; }
};

// Every record is checked against a list of responses, in order.
class FakeScope final : public ScopeView {
 public:
  std::vector<scope::Response> responses;
  mutable std::size_t next = 0;
  const scope::Catalog* Catalog() const override { return nullptr; }
  scope::Scope ScopeOf(std::string_view) const override {
    scope::Scope s;
    s.signals = {"sig"};
    return s;
  }
  std::pair<bool, std::optional<scope::Violation>> Permits(const scope::Scope&, const scope::Action&) const override {
    if (next >= responses.size()) return {true, std::nullopt};
    const scope::Response r = responses[next++];
    if (r == scope::Response::kAllow) return {true, std::nullopt};
    scope::Violation v;
    v.capability = "fs:read";
    v.sensitivity = "s3-secret";
    v.resource = "r" + std::to_string(next);
    v.reasons = {"reason" + std::to_string(next)};
    v.response = r;
    return {false, v};
  }
};

cloud::EnforcementResult Result(std::string action, std::string rule = "r1") {
  cloud::EnforcementResult r;
  r.action = std::move(action);
  r.policy_id = "policy-pack";
  r.policy_name = "policy pack";
  r.rule_id = std::move(rule);
  return r;
}

hookwire::Event Bash(std::string input = R"({"command":"cat a.txt"})") {
  hookwire::Event e;
  e.version = "1";
  e.platform = "claude-code";
  e.tool_name = "Bash";
  e.tool_input = std::move(input);
  e.session_id = "s1";
  e.parent_pid = 10;
  return e;
}

TEST(Pipeline, PackLabels) {
  struct Case {
    const char* name;
    cloud::EnforcementResult res;
    bool gate, expired, tenant_on;
    std::string mode, decision;
  };
  cloud::EnforcementResult inherited = Result("require_approval");
  inherited.inherited = true;
  inherited.origin = "partner:acme";
  const std::vector<Case> cases = {
      {"gate on, tenant off: shadow", Result("block"), true, false, false, "shadow", "deny"},
      {"gate on, tenant on: enforce", Result("block"), true, false, true, "enforce", "deny"},
      {"expired: shadow", Result("block"), true, true, true, "shadow", "deny"},
      {"inherited enforces without the tenant", inherited, true, false, false, "enforce", "ask"},
      {"gate off: shadow", inherited, false, false, true, "shadow", "ask"},
      {"unrecognised action: allow with a finding", Result("quarantine"), true, false, true, "enforce", "allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = std::make_shared<FakePack>();
    pack->answer = PackAnswer{c.res, c.gate, c.expired, "digest-1"};
    PipelineOptions o;
    o.use_pack = true;
    o.pack = pack;
    o.tenant_flag = [on = c.tenant_on] { return packflag::State(on ? 2 : 1); };
    Pipeline p(o);
    auto [v, f] = p.PackVerdict(nullptr, Bash());
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.decision, c.decision);
    EXPECT_THAT(v.reasons, ElementsAre("policy_pack"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->policy_hash, "digest-1");
    EXPECT_EQ(v.message, PackMessage("Bash", c.decision, c.res));
  }
}

TEST(Pipeline, PackSourceWithoutAPackAllowsEvenWithALegacyPolicy) {
  auto legacy = std::make_shared<FakeLegacy>();
  legacy->res = Result("block");
  PipelineOptions o;
  o.use_pack = true;
  o.pack = std::make_shared<FakePack>();
  o.legacy = legacy;
  Pipeline p(o);
  auto [v, f] = p.PackVerdict(nullptr, Bash());
  EXPECT_EQ(v, hookwire::Allow());
  EXPECT_EQ(f, nullptr);
}

TEST(Pipeline, LegacyPolicyIsAlwaysShadowAndAskedWithAKnownPlatform) {
  struct Case {
    std::string platform, asked;
  };
  for (const Case& c : std::vector<Case>{{"", "unknown"}, {"not-an-agent", "unknown"}, {"claude-code", "claude-code"}}) {
    SCOPED_TRACE(c.platform);
    auto legacy = std::make_shared<FakeLegacy>();
    legacy->res = Result("block");
    PipelineOptions o;
    o.legacy = legacy;
    o.tenant_flag = [] { return packflag::State(2); };
    Pipeline p(o);
    hookwire::Event e = Bash();
    e.platform = c.platform;
    auto [v, f] = p.PackVerdict(nullptr, e);
    EXPECT_EQ(v.mode, "shadow");
    EXPECT_EQ(v.decision, "deny");
    EXPECT_EQ(legacy->platform_seen, c.asked);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->policy_hash, "legacy-hash");
  }
  // An allow, or a result without a policy id, makes no finding.
  auto legacy = std::make_shared<FakeLegacy>();
  legacy->res = Result("block");
  legacy->res.policy_id.clear();
  PipelineOptions o;
  o.legacy = legacy;
  Pipeline p(o);
  EXPECT_EQ(p.PackVerdict(nullptr, Bash()).second, nullptr);
}

TEST(Pipeline, ScopeGaps) {
  const std::string cut = std::string(R"({"command":"ls )") + std::string(kTruncationMarker) + "\"}";
  struct Case {
    const char* name;
    bool tracker, session;
    hookwire::Event evt;
    std::string gap;
  };
  hookwire::Event no_tool = Bash();
  no_tool.tool_name.clear();
  hookwire::Event narrative = Bash();
  narrative.tool_name = "agent:UserPrompt";
  const std::vector<Case> cases = {
      {"no tracker", false, true, Bash(), "no_tracker"},
      {"no tracker, cut input", false, true, Bash(cut), "input_not_fully_examined"},
      {"no tool", true, true, no_tool, "no_tool"},
      {"narrative", true, true, narrative, "narrative_tool"},
      {"no session", true, false, Bash(), "no_session"},
      {"no session, cut", true, false, Bash(cut), "input_not_fully_examined"},
      {"empty input", true, true, Bash(""), "empty_tool_input"},
      {"unparsed input", true, true, Bash("[1]"), "tool_input_unparsed"},
      {"cut input, nothing violates", true, true, Bash(cut), "input_not_fully_examined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineOptions o;
    if (c.tracker) o.scope = std::make_shared<FakeScope>();
    if (c.session) o.session_id = [](const hookwire::Event&) { return std::string("cloud-s1"); };
    Pipeline p(o);
    auto [v, ctx] = p.ScopeVerdict(nullptr, c.evt);
    EXPECT_EQ(v, hookwire::Allow());
    EXPECT_FALSE(ctx.evaluated);
    EXPECT_EQ(ctx.gap, c.gap);
  }
}

TEST(Pipeline, ScopeViolationChoiceAndLabel) {
  using R = scope::Response;
  struct Case {
    const char* name;
    std::vector<R> responses;
    bool enforce;
    std::string mode, decision, reason;
  };
  const std::vector<Case> cases = {
      {"soft then hard: the hard one", {R::kSoftBlock, R::kHardBlock}, true, "enforce", "deny", "reason2"},
      {"two hard: the first", {R::kHardBlock, R::kHardBlock}, true, "enforce", "deny", "reason1"},
      {"re-declare in shadow", {R::kReDeclare}, false, "shadow", "ask", "reason1"},
      {"re-declare enforced", {R::kReDeclare}, true, "enforce", "ask", "reason1"},
      {"soft block allows", {R::kSoftBlock}, true, "enforce", "allow", "reason1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = std::make_shared<FakeScope>();
    sc->responses = c.responses;
    PipelineOptions o;
    o.scope = sc;
    o.session_id = [](const hookwire::Event&) { return std::string("cloud-s1"); };
    o.hook_enforce = c.enforce;
    std::vector<std::string> offered;
    o.queue_approval = [&offered](std::string_view sid, std::string_view label, std::string_view decision,
                                  std::string_view response, const hookwire::Event&) {
      offered.push_back(fmt::format("{} {} {} {}", sid, label, decision, response));
    };
    Pipeline p(o);
    matcher::JudgeCapture cap;
    // Two reads: two records for the scope to judge.
    auto [v, ctx] = p.ScopeVerdict(&cap, Bash(R"({"command":"cat a.txt b.txt && cat c.txt"})"));
    // Every violation is offered to the hook approval queue, which keeps what it needs.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].substr(0, offered[0].find(' ', 9)), "cloud-s1 " + c.mode);
    ASSERT_GE(sc->next, c.responses.size());
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.decision, c.decision);
    EXPECT_THAT(v.reasons, ElementsAre(c.reason));
    EXPECT_THAT(v.scope_signals, ElementsAre("sig"));
    EXPECT_TRUE(ctx.evaluated);
    EXPECT_EQ(ctx.decision, c.decision);
    EXPECT_TRUE(cap.mapped_set);
  }
  // Nothing violates: evaluated and allowed, with the scope's signals.
  PipelineOptions o;
  o.scope = std::make_shared<FakeScope>();
  o.session_id = [](const hookwire::Event&) { return std::string("cloud-s1"); };
  Pipeline p(o);
  auto [v, ctx] = p.ScopeVerdict(nullptr, Bash());
  EXPECT_EQ(v, hookwire::Allow());
  EXPECT_TRUE(ctx.evaluated);
  EXPECT_THAT(ctx.signals, ElementsAre("sig"));
}

TEST(ScopeDenialMessage, ClampsLongResources) {
  scope::Violation v;
  v.capability = "fs:read";
  v.sensitivity = "s3";
  v.resource = std::string(88, 'a') + std::string(512, 'b');
  v.reasons = {"x", "y"};
  EXPECT_EQ(ScopeDenialMessage("Read", "allow", v),
            "Read attempted fs:read on s3 (\u2026(truncated)" + std::string(512, 'b') +
                "), which the session's stated intent does not authorize [x, y]");
  EXPECT_EQ(ScopeDenialMessage("Read", "deny", v),
            "this action (Read) was blocked by your organization's security policy (intent scope: fs:read on s3). "
            "Nothing was executed. Your security team can grant an exemption.");
}

struct FailureCase {
  const char* name;
  bool throws;
  std::string phase;
  bool enforce;
  std::string failure, decision;
  std::vector<std::string> reasons;
};

TEST(Pipeline, JudgeTimeoutAndPanic) {
  const std::vector<FailureCase> cases = {
      {"panic on a post frame: allowed", true, "post", true, "evaluator_panic", "allow", {}},
      {"timeout, enforcement off: allowed", false, "", false, "evaluator_timeout", "allow", {}},
      {"timeout, enforcement live: refused", false, "", true, "evaluator_timeout", "deny", {"evaluator_timeout"}},
      {"panic, enforcement live: refused", true, "", true, "evaluator_panic", "deny", {"evaluator_panic"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = std::make_shared<FakePack>();
    pack->answer = PackAnswer{Result("block"), true, false, "d"};
    pack->throws = c.throws;
    if (!c.throws) pack->delay = 80ms;
    PipelineOptions o;
    o.use_pack = true;
    o.pack = pack;
    o.hook_enforce = c.enforce;
    o.budget = 20ms;
    o.workers = 2;
    Pipeline p(o);
    hookwire::Event e = Bash();
    e.phase = c.phase;
    const hooklistener::Judgement j = p.Decide(e, p.BrokerOff());
    EXPECT_EQ(j.failure, c.failure);
    EXPECT_EQ(j.verdict.decision, c.decision);
    EXPECT_EQ(j.verdict.reasons, c.reasons);
    if (c.decision == "deny") {
      EXPECT_EQ(j.verdict.mode, "enforce");
      EXPECT_EQ(j.verdict.message, UnavailableMessage("the approval broker is off on this machine (approval.enabled)"));
    }
    ASSERT_NE(j.finding, nullptr);
    EXPECT_TRUE(j.finding->synthetic);
    EXPECT_EQ(j.finding->res.rule_id, c.failure);
    EXPECT_EQ(j.finding->eval_failure, c.failure);
    EXPECT_EQ(j.finding->policy_hash, "d");
    const EvalFailureCounts n = p.EvalFailures();
    EXPECT_EQ(n.panics, c.throws ? 1u : 0u);
    EXPECT_EQ(n.timeouts, c.throws ? 0u : 1u);
  }
}

// Two workers and a pack that answers "block" only once release is set.
struct GatedPack {
  PipelineOptions o;
  std::shared_ptr<FakePack> pack;
};
GatedPack GatedBlockingPack(std::promise<void>& release, std::chrono::nanoseconds budget) {
  auto pack = std::make_shared<FakePack>();
  pack->answer = PackAnswer{Result("block"), true, false, "d"};
  pack->gate = release.get_future().share();
  PipelineOptions o;
  o.use_pack = true;
  o.pack = pack;
  o.budget = budget;
  o.workers = 2;
  return {o, pack};
}

TEST(Pipeline, LateWorkIsBoundedByTheWorkers) {
  std::promise<void> release;
  auto [o, pack] = GatedBlockingPack(release, 10ms);
  // The budget runs on a clock that moves only when told: a frame times out
  // when the test says its budget has passed, and one that waited on its
  // budget would wait for ever.
  clock::Fake clk(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4));
  o.clock = &clk;
  Pipeline p(o);
  for (int started = 1; started <= 2; ++started) {
    std::thread budget([&, started] {
      while (pack->calls.load() < started) std::this_thread::sleep_for(1ms);
      clk.Advance(10ms);
    });
    EXPECT_EQ(p.Decide(Bash()).failure, "evaluator_timeout");
    budget.join();
  }
  EXPECT_EQ(p.pool().late(), 2u);
  // Every worker is busy with late work: the next frame is answered at once
  // (the clock stands still) and its judges never start.
  auto third = std::async(std::launch::async, [&] { return p.Decide(Bash()).failure; });
  const bool answered = third.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the frame waited on its budget";
  if (!answered) clk.Advance(10ms);
  EXPECT_EQ(third.get(), "evaluator_timeout");
  EXPECT_EQ(pack->calls.load(), 2);
  EXPECT_EQ(p.EvalFailures().timeouts, 3u);
  release.set_value();
  for (int i = 0; i < 200 && p.pool().late() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p.pool().late(), 0u);
  pack->gate = {};
  EXPECT_EQ(p.Decide(Bash()).failure, "");
}

TEST(Pipeline, DecideThenJudgesOnTheCallingThreadAndAnswersAsDecide) {
  struct Case {
    const char* name;
    bool throws, slow, enforce;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"in time", false, false, true, ""},
      {"timeout, enforcement off", false, true, false, "evaluator_timeout"},
      {"timeout, enforcement live", false, true, true, "evaluator_timeout"},
      {"panic, enforcement live", true, false, true, "evaluator_panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = std::make_shared<FakePack>();
    pack->answer = PackAnswer{Result("block"), true, false, "d"};
    pack->throws = c.throws;
    PipelineOptions o;
    o.use_pack = true;
    o.pack = pack;
    o.hook_enforce = c.enforce;
    o.budget = 20ms;
    o.workers = 2;
    Pipeline p(o);
    if (c.slow) pack->delay = 80ms;
    const hooklistener::Judgement want = p.Decide(Bash(), p.BrokerOff());
    // The late judges of Decide end before the run under test starts.
    for (int i = 0; i < 200 && p.pool().late() > 0; ++i) std::this_thread::sleep_for(5ms);

    std::thread::id judged_on;
    pack->delay = {};
    std::promise<void> told;
    if (c.slow) {
      // A judge stuck until the timeout has been answered.
      pack->gate = told.get_future().share();
    }
    int calls = 0;
    bool running = false;
    std::thread::id answered_on;
    hooklistener::Judgement got;
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration answered_after{};
    p.DecideThen(Bash(), p.BrokerOff(), [&](hooklistener::Judgement j, bool judges_running) {
      ++calls;
      got = std::move(j);
      running = judges_running;
      answered_on = std::this_thread::get_id();
      answered_after = std::chrono::steady_clock::now() - t0;
      if (c.slow) told.set_value();
    });
    judged_on = std::this_thread::get_id();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(running, c.slow);
    EXPECT_EQ(answered_on == judged_on, !c.slow);
    if (c.slow) {
      EXPECT_GE(answered_after, 20ms);
    }
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(got.failure, want.failure);
    EXPECT_EQ(got.verdict, want.verdict);
    ASSERT_EQ(got.finding != nullptr, want.finding != nullptr);
    if (got.finding) {
      EXPECT_EQ(got.finding->res.rule_id, want.finding->res.rule_id);
      EXPECT_EQ(got.finding->synthetic, want.finding->synthetic);
      EXPECT_EQ(got.finding->policy_hash, want.finding->policy_hash);
    }
    const EvalFailureCounts n = p.EvalFailures();
    EXPECT_EQ(n.panics, c.throws ? 2u : 0u);
    EXPECT_EQ(n.timeouts, c.slow ? 2u : 0u);
    EXPECT_EQ(p.pool().late(), 0u);
  }
}

TEST(Pipeline, ServedFrameGetsTheTimeoutAtTheBudgetWhileItsJudgesRunOn) {
  std::promise<void> release;
  auto [o, pack] = GatedBlockingPack(release, 20ms);
  auto pipeline = std::make_shared<Pipeline>(o);
  hooklistener::Intake in;
  in.judges = std::make_shared<PipelineJudges>(pipeline, nullptr);
  in.intent_ch = std::make_shared<hooklistener::IntentChannel>(hooklistener::kIntentChannelCapacity);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto server = std::make_shared<hookpipe::Conn>(sv[0], "test.sock", false, hookpipe::PeerIdentity{});
  const std::string body = fmt::format(
      R"({{"v":"1","platform":"claude-code","session_id":"s1","parent_pid":{},"tool_name":"Bash","tool_input":{{"command":"cat a.txt"}}}})",
      ::getpid());
  const std::string frame = hookwire::FrameHeader(body.size()) + body;
  ASSERT_EQ(::write(sv[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  std::thread serving([&] {
    const hookadmit::HookPeer peer = hookadmit::SnapshotHookPeer(::getpid()).WithCred(0);
    EXPECT_EQ(hooklistener::ServeHookFrame(in, server, peer).kind, hooklistener::FrameKind::kRouted);
  });
  // The answer arrives while the judge is still stuck.
  hookpipe::Conn client(sv[1], "test.sock", false, hookpipe::PeerIdentity{});
  client.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  const hookwire::VerdictRead read = hookwire::ReadVerdict(client);
  ASSERT_FALSE(read.err.has_value());
  EXPECT_EQ(read.verdict, hookwire::Allow());
  EXPECT_EQ(pack->calls.load(), 1);
  EXPECT_EQ(pipeline->EvalFailures().timeouts, 1u);
  EXPECT_EQ(pipeline->pool().late(), 1u);
  release.set_value();
  serving.join();
  EXPECT_EQ(pipeline->pool().late(), 0u);
  // Recording got the whole event, copied while the judges still read it.
  std::optional<hooklistener::HookIntentEnvelope> env = in.intent_ch->TryReceive();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->evt.tool_name, "Bash");
  EXPECT_EQ(env->evt.tool_input, R"({"command":"cat a.txt"})");
  ASSERT_NE(env->pack, nullptr);
  EXPECT_EQ(env->pack->eval_failure, "evaluator_timeout");
}

TEST(Pipeline, InputFidelityStep) {
  const std::string cut = std::string(R"({"command":"ls )") + std::string(kTruncationMarker) + "\"}";
  struct Case {
    const char* name;
    bool enforce;
    std::string phase;
    std::optional<cloud::EnforcementResult> pack_res;
    std::string decision;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"not live: nothing changes", false, "", std::nullopt, "allow", {}},
      {"live: refused by the broker-off step", true, "", std::nullopt, "deny", {"input_not_fully_examined"}},
      {"live, post frame: nothing changes", true, "post", std::nullopt, "allow", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineOptions o;
    o.hook_enforce = c.enforce;
    Pipeline p(o);
    hookwire::Event e = Bash(cut);
    e.phase = c.phase;
    const hooklistener::Judgement j = p.Decide(e, p.BrokerOff());
    EXPECT_EQ(j.failure, "");
    EXPECT_EQ(j.verdict.decision, c.decision);
    EXPECT_EQ(j.verdict.reasons, c.reasons);
    if (c.decision == "deny") {
      ASSERT_NE(j.finding, nullptr);
      EXPECT_EQ(j.finding->res.rule_id, "input_not_fully_examined");
      EXPECT_EQ(j.finding->res.policy_name, "Tovra input fidelity");
      EXPECT_EQ(j.finding->approval, "approval_unavailable");
    }
  }
  // A pack that already objects keeps its own verdict.
  auto pack = std::make_shared<FakePack>();
  pack->answer = PackAnswer{Result("block"), true, false, "d"};
  PipelineOptions o;
  o.use_pack = true;
  o.pack = pack;
  o.hook_enforce = true;
  o.tenant_flag = [] { return packflag::State(2); };
  Pipeline p(o);
  const hooklistener::Judgement j = p.Decide(Bash(cut), p.BrokerOff());
  EXPECT_EQ(j.verdict.decision, "deny");
  EXPECT_THAT(j.verdict.reasons, ElementsAre("policy_pack"));
  EXPECT_FALSE(j.finding->synthetic);
}

TEST(Pipeline, BrokerOffStepRefusesInTheAgentsTerms) {
  struct Case {
    const char* name;
    std::string platform;
    bool compat;
    std::int64_t hold_budget;
    std::string decision, route;
  };
  const std::vector<Case> cases = {
      {"cannot-ask agent", "gemini-cli", false, 0, "deny", "cannot_ask"},
      {"native ask kept", "claude-code", true, 0, "ask", ""},
      {"a hold budget rules the native ask out", "claude-code", true, 5000, "deny", "approval_unavailable"},
      {"codex never degrades", "codex", true, 0, "deny", "approval_unavailable"},
      {"unavailable", "claude-code", false, 0, "deny", "approval_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = std::make_shared<FakePack>();
    pack->answer = PackAnswer{Result("require_approval"), true, false, "d"};
    PipelineOptions o;
    o.use_pack = true;
    o.pack = pack;
    o.compat_native_ask = c.compat;
    o.tenant_flag = [] { return packflag::State(2); };
    Pipeline p(o);
    hookwire::Event e = Bash();
    e.platform = c.platform;
    e.hold_budget_ms = c.hold_budget;
    const hooklistener::Judgement j = p.Decide(e, p.BrokerOff());
    EXPECT_EQ(j.verdict.mode, "enforce");
    EXPECT_EQ(j.verdict.decision, c.decision);
    ASSERT_NE(j.finding, nullptr);
    EXPECT_EQ(j.finding->approval, c.route);
    if (c.route == "cannot_ask") EXPECT_EQ(j.verdict.message, CannotAskMessage("Bash", j.finding->res));
  }
}

TEST(PackFires, CountsFiresAndEnforcedPerRule) {
  PackFires f;
  f.Record("r1", true);
  f.Record("r1", false);
  f.Record("", true);
  const auto snap = f.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.at("r1"), (PackFireCount{2, 1}));
}

}  // namespace
}  // namespace tovra::hookverdict
