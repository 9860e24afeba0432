#include "internal/daemon/subagent_route.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/unisession/session_ids.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;

const RouteTime kT0 = RouteTime(std::chrono::seconds(1'780'000'000));

// Timers that fire only when told.
class ManualTimers final : public ParkTimers {
 public:
  struct T final : ParkTimer {
    std::function<void()> action;
    bool stopped = false;
    void Stop() override { stopped = true; }
  };
  std::shared_ptr<ParkTimer> After(std::chrono::nanoseconds d, std::function<void()> a) override {
    auto t = std::make_shared<T>();
    t->action = std::move(a);
    waits.push_back(d);
    all.push_back(t);
    return t;
  }
  // Fires every timer not stopped (as the timer task would after the wait).
  void FireAll() {
    for (auto& t : std::vector(all)) {
      if (!t->stopped) t->action();
    }
  }
  std::vector<std::shared_ptr<T>> all;
  std::vector<std::chrono::nanoseconds> waits;
};

class SubagentRouteTest : public ::testing::Test {
 public:
  void SetUp() override {
    drops::SetDefault(counter_);
    (void)InitPackageTables();
  }
  void TearDown() override { drops::SetDefault(nullptr); }

  std::uint64_t Count(std::string_view reason) {
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "subagent_route" && rc.reason == reason) return rc.count;
    }
    return 0;
  }

  std::shared_ptr<SubagentRouting> Routing(std::size_t park_max = kParkMax) {
    router_ = std::make_shared<SubagentRouter>([this] { return now_; }, timers_, kParkWait, park_max);
    SubagentRoutingDeps d;
    d.tracked_session_id = [this](std::int64_t pid) -> std::optional<std::string> {
      auto it = sessions_.find(pid);
      return it == sessions_.end() ? std::nullopt : std::optional(it->second);
    };
    d.enqueue = [this](cloud::TovraEvent ev) { sent_.push_back(std::move(ev)); };
    if (with_queue_) {
      d.offer_job = [this](std::function<void()> job) {
        if (queue_full_) return false;
        jobs_.push_back(std::move(job));
        return true;
      };
    }
    d.emit_subagent_spawn = [this](const SubagentSpawnRecord& s, const hookadmit::TrackedSession&) {
      spawns_.push_back(s);
    };
    return std::make_shared<SubagentRouting>(router_, std::move(d));
  }

  hooklistener::HookIntentEnvelope Frame(std::string tool, std::string agent_id, std::string type = "general",
                                         bool with_sender = true) {
    hooklistener::HookIntentEnvelope env;
    env.evt.tool_name = std::move(tool);
    env.evt.platform = "claude-code";
    env.evt.harness_agent_id = std::move(agent_id);
    env.evt.harness_agent_type = std::move(type);
    env.evt.parent_pid = 700;
    env.evt.ts = kT0;
    env.anchor_pid = 700;
    if (with_sender) {
      hookadmit::TrackedSession s;
      s.id = "700-123";
      s.agent_id = "agent-1";
      s.model = "m";
      env.sender = s;
    }
    return env;
  }
  cloud::TovraEvent Row(std::string id) {
    cloud::TovraEvent ev;
    ev.event_id = std::move(id);
    ev.session_id = "parent-cloud";
    return ev;
  }
  ProxyToolCall Call(std::string tool_use_id) { return ProxyToolCall{std::move(tool_use_id), "Bash", 700, true}; }

  std::shared_ptr<drops::Counter> counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::shared_ptr<SubagentRouter> router_;
  std::map<std::int64_t, std::string> sessions_{{700, "700-123"}};
  std::vector<cloud::TovraEvent> sent_;
  std::vector<std::function<void()>> jobs_;
  std::vector<SubagentSpawnRecord> spawns_;
  bool with_queue_ = true;
  bool queue_full_ = false;
  RouteTime now_ = kT0;
};

TEST(SubagentLabelsTest, HarnessAgentLabel) {
  struct Case {
    std::string in, want;
  };
  const std::string a200(200, 'a');
  const std::string a128(128, 'a');
  // 124 ASCII bytes then a 3-byte character: the cut may not split it.
  const std::string split = std::string(124, 'b') + "\u20ac" + std::string(10, 'c');
  for (const Case& c : std::vector<Case>{
           {a200, std::string(125, 'a') + "\u2026"},
           {a128, a128},
           {"ab\xff\xfe" "cd", "abcd"},
           {std::string(127, 'x') + "\xc3", std::string(127, 'x')},
           {split, std::string(124, 'b') + "\u2026"},
       }) {
    const std::string got = HarnessAgentLabel(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 20);
    EXPECT_LE(got.size(), kMaxHarnessAgentLabel);
  }
}

TEST(SubagentLabelsTest, MintsChild) {
  struct Case {
    std::string tool;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"Bash", true},
                                         {"agent:Lifecycle:SubagentStart", true},
                                         {"agent:Lifecycle:SubagentStop", false},
                                         {"agent:Lifecycle", false},
                                         {"agent:Thought", false},
                                         {"agent:UserPrompt", false},
                                         {"agent:Response", false},
                                         {"agent:Lifecycle:NoSuchEvent", true}}) {
    EXPECT_EQ(MintsChild(c.tool), c.want) << c.tool;
  }
  EXPECT_EQ(RouterKey("p", "a"), std::string("p\0a", 3));
  EXPECT_EQ(SubagentChildLocalID("700-1", "ag"), "700-1#agent:ag");
}

TEST_F(SubagentRouteTest, ChildrenAreEvictedOldestFirstAndMintedAgain) {
  SubagentRouter r([this] { return now_; }, timers_);
  for (std::size_t i = 0; i < kMaxSubagentChildren; ++i) EXPECT_TRUE(r.ChildFor("p", std::to_string(i)).second);
  EXPECT_EQ(Count("evicted_child"), 0u);
  EXPECT_EQ(r.ChildFor("p", "0"), std::pair(std::string("p#agent:0"), false));
  EXPECT_TRUE(r.ChildFor("p", "new").second);
  EXPECT_EQ(Count("evicted_child"), 1u);
  EXPECT_FALSE(r.ExistingChild("p", "0"));
  EXPECT_TRUE(r.ChildFor("p", "0").second);
  EXPECT_TRUE(r.ClaimSpawn("p", "0"));
  EXPECT_FALSE(r.ClaimSpawn("p", "0"));
  EXPECT_FALSE(r.ClaimSpawn("p", "never"));
}

TEST_F(SubagentRouteTest, HookFramesRouteToChildrenWithOneSpawnEach) {
  auto routing = Routing();
  const std::string parent_cloud = "cloud-parent";
  auto first = Frame("Bash", "agent-a");
  first.evt.tool_use_id = "toolu_1";
  EXPECT_EQ(routing->HookSubagentSession(parent_cloud, first),
            unisession::CloudSessionUUID("700-123#agent:agent-a"));
  EXPECT_EQ(routing->HookSubagentSession(parent_cloud, Frame("Read", "agent-a")),
            unisession::CloudSessionUUID("700-123#agent:agent-a"));
  // A narrative frame of a known child is routed; of an unknown one it stays.
  EXPECT_EQ(routing->HookSubagentSession(parent_cloud, Frame("agent:Lifecycle:SubagentStop", "agent-a")),
            unisession::CloudSessionUUID("700-123#agent:agent-a"));
  EXPECT_EQ(routing->HookSubagentSession(parent_cloud, Frame("agent:Lifecycle:SubagentStop", "agent-b")),
            parent_cloud);
  ASSERT_EQ(spawns_.size(), 1u);
  EXPECT_EQ(spawns_[0].parent_session_id, "700-123");
  EXPECT_EQ(spawns_[0].child_session_id, "700-123#agent:agent-a");
  EXPECT_EQ(spawns_[0].process_pid, 700);
  EXPECT_EQ(spawns_[0].agent_id, "agent-1");
  EXPECT_EQ(spawns_[0].timestamp, kT0);
  EXPECT_EQ(Count("spawned_from_hook"), 1u);
  EXPECT_EQ(Count("hook_routed"), 3u);
  EXPECT_EQ(Count("lone_narrative_kept_on_parent"), 1u);
  // The tool use the first frame reported now routes the proxy's call.
  EXPECT_EQ(routing->ProxyToolCallSubagentSession(Call("toolu_1")),
            unisession::CloudSessionUUID("700-123#agent:agent-a"));
  EXPECT_EQ(Count("proxy_tool_call_routed"), 1u);
}

TEST_F(SubagentRouteTest, FramesKeptOnTheParent) {
  auto routing = Routing();
  struct Case {
    hooklistener::HookIntentEnvelope env;
    std::string reason;
  };
  auto refuted = Frame("Bash", "a");
  refuted.evt.anchor_refuted = true;
  auto codex = Frame("Bash", "a");
  codex.evt.platform = "codex";
  std::vector<Case> cases = {
      {refuted, "refuted_anchor_kept_on_parent"},
      {codex, "unmeasured_platform_kept_on_parent"},
      {Frame("Bash", "a", ""), "untyped_agent_kept_on_parent"},
      {Frame("Bash", std::string(65, 'a')), "agent_id_too_long_kept_on_parent"},
      {Frame("Bash", "a", "general", false), "no_parent_session"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routing->HookSubagentSession("cloud-p", c.env), "cloud-p") << c.reason;
    EXPECT_EQ(Count(c.reason), 1u) << c.reason;
  }
  // Exactly 64 bytes routes; a frame without agent id is never counted.
  EXPECT_NE(routing->HookSubagentSession("cloud-p", Frame("Bash", std::string(64, 'a'))), "cloud-p");
  EXPECT_EQ(routing->HookSubagentSession("cloud-p", Frame("Bash", "")), "cloud-p");
  EXPECT_EQ(spawns_.size(), 1u);
}

TEST_F(SubagentRouteTest, MarksOnThisBuildAndTheDetectorStandsAside) {
  auto routing = Routing();
  // No sender: a Claude Code frame marks its anchor pid; a routable one
  // marks it agent-aware too.
  auto plain = Frame("Bash", "", "", false);
  routing->MarkHookSubagentSignal(700, std::nullopt, plain.evt);
  EXPECT_TRUE(router_->HookIntegrated(700, ""));
  EXPECT_FALSE(router_->HookAttributed(700, ""));
  auto sub = Frame("Bash", "agent-a", "general", false);
  routing->MarkHookSubagentSignal(701, std::nullopt, sub.evt);
  EXPECT_TRUE(router_->HookAttributed(701, ""));

  DetectorSpawn spawn{700, "", "", {2, 1, 69}};
  now_ = kT0 + std::chrono::seconds(20);
  EXPECT_TRUE(routing->DetectorSpawnSuperseded(spawn));
  EXPECT_EQ(Count("detector_spawn_yields_to_hooks_by_version"), 1u);
  spawn.claude_code = {2, 1, 68};
  EXPECT_FALSE(routing->DetectorSpawnSuperseded(spawn));
  spawn.claude_code = {};
  EXPECT_FALSE(routing->DetectorSpawnSuperseded(spawn));
  now_ = kT0 + std::chrono::seconds(31);
  spawn.claude_code = {2, 1, 69};
  EXPECT_FALSE(routing->DetectorSpawnSuperseded(spawn));
  EXPECT_EQ(Count("detector_spawn_kept"), 3u);
  // The agent-aware mark of 701 is 31 s old: false, and removed; the
  // hook-frame marks are never removed by asking.
  EXPECT_FALSE(router_->HookAttributed(701, ""));
  now_ = kT0;
  EXPECT_FALSE(router_->HookAttributed(701, ""));
  EXPECT_TRUE(router_->HookIntegrated(700, ""));
  // A spawn with an agent id is never the detector's, and not counted.
  EXPECT_FALSE(routing->DetectorSpawnSuperseded({700, "", "agent-a", {}}));
  DetectorSpawn fresh{701, "", "", {}};
  routing->MarkHookSubagentSignal(701, std::nullopt, sub.evt);
  EXPECT_TRUE(routing->DetectorSpawnSuperseded(fresh));
  EXPECT_EQ(Count("detector_spawn_superseded"), 1u);
}

TEST_F(SubagentRouteTest, ValidityWindowsAreInclusive) {
  SubagentRouter r([this] { return now_; }, timers_);
  r.MarkHookFrame(5, "");
  r.MarkHookFrame(0, "sess");
  now_ = kT0 + kPIDMarkValid;
  EXPECT_TRUE(r.HookIntegrated(5, ""));
  now_ = kT0 + kSessionMarkValid;
  EXPECT_TRUE(r.HookIntegrated(0, "sess"));
  now_ += std::chrono::nanoseconds(1);
  EXPECT_FALSE(r.HookIntegrated(0, "sess"));
  // Bounded marks evict the stalest entry.
  SubagentRouter b([this] { return now_; }, timers_);
  for (std::size_t i = 0; i < kMaxAgentIDBinaries; ++i) {
    now_ = kT0 + std::chrono::seconds(i);
    b.MarkAgentIDBinary("/bin/" + std::to_string(i));
  }
  b.MarkAgentIDBinary("/bin/new");
  EXPECT_EQ(Count("evicted_agent_id_binary"), 1u);
  EXPECT_FALSE(b.AgentIDBinary("/bin/0"));
  EXPECT_TRUE(b.AgentIDBinary("/bin/1"));
}

TEST_F(SubagentRouteTest, LLMRequestsRouteByToolResults) {
  auto routing = Routing();
  ASSERT_FALSE(router_->RecordHookToolUse("700-123", "t1", "700-123#agent:A"));
  ASSERT_FALSE(router_->RecordHookToolUse("700-123", "t2", "700-123#agent:A"));
  ASSERT_FALSE(router_->RecordHookToolUse("700-123", "t3", "700-123#agent:B"));
  const std::string a = unisession::CloudSessionUUID("700-123#agent:A");
  ProxyLLMEvent ev{"request", 700, true, {"t1", "t2", "unknown"}, {}};
  EXPECT_EQ(routing->LLMSubagentSession(ev), a);
  EXPECT_EQ(Count("llm_request_routed_past_unregistered"), 1u);
  EXPECT_EQ(Count("llm_request_routed"), 1u);
  ev.tool_result_ids = {"t1", "t3"};
  EXPECT_FALSE(routing->LLMSubagentSession(ev));
  EXPECT_EQ(Count("llm_request_ambiguous"), 1u);
  // Without a body, the decoded tool results decide.
  ProxyLLMEvent bare{"request", 700, false, {}, {{"text", ""}, {"tool_result", "t2"}}};
  EXPECT_EQ(routing->LLMSubagentSession(bare), a);
  EXPECT_EQ(Count("llm_tool_results_routed"), 1u);
  bare.direction = "response";
  EXPECT_FALSE(routing->LLMSubagentSession(bare));
  bare.direction = "request";
  bare.process_pid = 999;  // no tracked session
  EXPECT_FALSE(routing->LLMSubagentSession(bare));
}

TEST_F(SubagentRouteTest, ToolUseIDsOverTheLimitAreNotNoted) {
  SubagentRouter r([this] { return now_; }, timers_);
  EXPECT_FALSE(r.RecordHookToolUse("p", std::string(129, 't'), "c"));
  EXPECT_EQ(Count("tool_use_id_too_long_not_noted"), 1u);
  EXPECT_FALSE(r.ChildForToolUse("p", std::string(129, 't')));
  EXPECT_FALSE(r.RecordHookToolUse("p", std::string(128, 't'), "c"));
  EXPECT_EQ(r.ChildForToolUse("p", std::string(128, 't')), "c");
  EXPECT_FALSE(r.ChildForToolUse("p", ""));
}

// The four doors of the park, each releasing a call exactly once.
TEST_F(SubagentRouteTest, ParkDoors) {
  struct Case {
    std::string name;
    std::function<void(SubagentRouteTest&, SubagentRouting&)> door;
    std::string want_session;  // "" keeps the parent's
    std::vector<std::string> counted;
  };
  const std::string child_cloud = unisession::CloudSessionUUID("700-123#agent:C");
  std::vector<Case> cases = {
      {"hook frame naming a child",
       [](SubagentRouteTest& t, SubagentRouting& r) {
         t.now_ += std::chrono::milliseconds(500);
         r.RecordHookFrameToolUse("700-123", "toolu_9", "700-123#agent:C");
       },
       child_cloud,
       {"proxy_tool_call_parked", "proxy_tool_call_routed", "proxy_tool_call_parked_then_routed"}},
      {"hook frame of the parent itself",
       [](SubagentRouteTest&, SubagentRouting& r) { r.RecordHookFrameToolUse("700-123", "toolu_9", ""); },
       "",
       {"proxy_tool_call_parked", "proxy_tool_call_parked_parent_own"}},
      {"tool result", [](SubagentRouteTest& t,
                         SubagentRouting& r) { r.ReleaseParkedToolCallForResult(t.Call("toolu_9")); },
       "", {"proxy_tool_call_parked", "proxy_tool_call_parked_released_by_result"}},
      {"timer", [](SubagentRouteTest& t, SubagentRouting&) { t.timers_->FireAll(); }, "",
       {"proxy_tool_call_parked", "proxy_tool_call_park_timeout"}},
      {"shutdown flush", [](SubagentRouteTest&, SubagentRouting& r) { r.FlushParked(); }, "",
       {"proxy_tool_call_parked", "proxy_tool_call_park_flushed_at_shutdown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
    drops::SetDefault(counter_);
    timers_ = std::make_shared<ManualTimers>();
    sent_.clear();
    jobs_.clear();
    auto routing = Routing();
    routing->MarkHookSubagentSignal(700, std::nullopt, Frame("Bash", "agent-x", "general", false).evt);
    router_->MarkAgentAware(0, "700-123");
    routing->EnqueueProxyToolCall(Call("toolu_9"), Row("ev-9"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(router_->ParkedCount(), 1u);
    ASSERT_EQ(timers_->waits.size(), 1u);
    EXPECT_EQ(timers_->waits[0], kParkWait);
    c.door(*this, *routing);
    for (auto& j : std::exchange(jobs_, {})) j();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].event_id, "ev-9");
    EXPECT_EQ(sent_[0].session_id, c.want_session.empty() ? "parent-cloud" : c.want_session);
    for (const std::string& reason : c.counted) EXPECT_EQ(Count(reason), 1u) << reason;
    // Every other door now finds nothing.
    routing->RecordHookFrameToolUse("700-123", "toolu_9", "");
    routing->ReleaseParkedToolCallForResult(Call("toolu_9"));
    timers_->FireAll();
    routing->FlushParked();
    for (auto& j : std::exchange(jobs_, {})) j();
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(router_->ParkedCount(), 0u);
  }
}

TEST_F(SubagentRouteTest, ParkLimitsDuplicatesAndTheClosedPark) {
  auto routing = Routing(/*park_max=*/3);
  router_->MarkAgentAware(0, "700-123");
  for (int i = 0; i < 3; ++i) routing->EnqueueProxyToolCall(Call("t" + std::to_string(i)), Row(std::to_string(i)));
  EXPECT_TRUE(sent_.empty());
  routing->EnqueueProxyToolCall(Call("t3"), Row("full"));
  routing->EnqueueProxyToolCall(Call("t0"), Row("dup"));
  EXPECT_EQ(Count("proxy_tool_call_park_full"), 1u);
  EXPECT_EQ(Count("proxy_tool_call_park_duplicate"), 1u);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].event_id, "full");
  EXPECT_EQ(sent_[1].event_id, "dup");
  // A call not seen in a model response is never parked.
  ProxyToolCall request_side = Call("t9");
  request_side.from_response = false;
  routing->EnqueueProxyToolCall(request_side, Row("req"));
  EXPECT_EQ(sent_.back().event_id, "req");
  EXPECT_EQ(router_->ParkedCount(), 3u);

  routing->FlushParked();
  EXPECT_EQ(Count("proxy_tool_call_park_flushed_at_shutdown"), 3u);
  EXPECT_EQ(sent_.size(), 6u);
  routing->EnqueueProxyToolCall(Call("t7"), Row("late"));
  EXPECT_EQ(Count("proxy_tool_call_park_closed"), 1u);
  EXPECT_EQ(sent_.back().event_id, "late");
}

TEST_F(SubagentRouteTest, TheDefaultParkHoldsAtMost1024) {
  auto routing = Routing();
  router_->MarkAgentAware(0, "700-123");
  for (std::size_t i = 0; i < kParkMax; ++i) routing->EnqueueProxyToolCall(Call("t" + std::to_string(i)), Row("p"));
  EXPECT_EQ(router_->ParkedCount(), kParkMax);
  routing->EnqueueProxyToolCall(Call("one-more"), Row("x"));
  EXPECT_EQ(Count("proxy_tool_call_park_full"), 1u);
  ASSERT_EQ(sent_.size(), 1u);
}

TEST_F(SubagentRouteTest, HookFrameFirstRoutesAtOnce) {
  auto routing = Routing();
  router_->MarkAgentAware(0, "700-123");
  routing->RecordHookFrameToolUse("700-123", "tc", "700-123#agent:C");
  routing->RecordHookFrameToolUse("700-123", "tp", "");
  routing->EnqueueProxyToolCall(Call("tc"), Row("c"));
  routing->EnqueueProxyToolCall(Call("tp"), Row("p"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].session_id, unisession::CloudSessionUUID("700-123#agent:C"));
  EXPECT_EQ(sent_[1].session_id, "parent-cloud");
  EXPECT_EQ(Count("proxy_tool_call_routed"), 1u);
  EXPECT_EQ(router_->ParkedCount(), 0u);
}

TEST_F(SubagentRouteTest, AFullQueueReleasesInline) {
  queue_full_ = true;
  auto routing = Routing();
  router_->MarkAgentAware(0, "700-123");
  routing->EnqueueProxyToolCall(Call("t"), Row("r"));
  routing->RecordHookFrameToolUse("700-123", "t", "");
  EXPECT_EQ(Count("proxy_tool_call_released_inline"), 1u);
  ASSERT_EQ(sent_.size(), 1u);
}

TEST_F(SubagentRouteTest, ALongToolUseIDLeavesByTheOtherDoors) {
  auto routing = Routing();
  router_->MarkAgentAware(0, "700-123");
  const std::string long_id(129, 'x');
  routing->EnqueueProxyToolCall(Call(long_id), Row("r"));
  routing->RecordHookFrameToolUse("700-123", long_id, "700-123#agent:C");
  EXPECT_EQ(router_->ParkedCount(), 1u);
  timers_->FireAll();
  for (auto& j : jobs_) j();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].session_id, "parent-cloud");
  EXPECT_EQ(Count("proxy_tool_call_park_timeout"), 1u);
}

TEST(ThreadParkTimersTest, FiresOnceUnlessStopped) {
  ThreadParkTimers timers;
  std::atomic<int> fired{0}, stopped_fired{0};
  std::mutex mu;
  std::condition_variable cv;
  auto stopped = timers.After(std::chrono::milliseconds(5), [&] { stopped_fired++; });
  stopped->Stop();
  timers.After(std::chrono::milliseconds(20), [&] {
    std::lock_guard l(mu);
    fired++;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return fired.load() == 1; }));
  EXPECT_EQ(stopped_fired.load(), 0);
}

}  // namespace
}  // namespace tovra::daemon

namespace tovra::daemon {
namespace {

TEST(ThreadParkTimersTest, AnActionMayDropTheLastOwnerOfTheTimers) {
  auto holder = std::make_shared<std::shared_ptr<ThreadParkTimers>>(std::make_shared<ThreadParkTimers>());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  (*holder)->After(std::chrono::milliseconds(1), [holder, &mu, &cv, &done] {
    holder->reset();  // the timers go on their own thread
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }));
}

}  // namespace
}  // namespace tovra::daemon
