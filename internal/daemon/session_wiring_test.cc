// The hub built by the real build steps (local mode) with this parts:
// agent identification, the subagent router, hook-only sessions, nested
// spawns and termination, fed frames shaped as Claude Code's captured input.
#include "internal/daemon/session_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/agentident_wiring.h"
#include "internal/daemon/hub_masking_fixture.h"
#include "internal/daemon/subagent_route.h"
#include "internal/hookonly/untracked.h"
#include "internal/procidentity/registry.h"
#include "internal/hooklistener/serve.h"
#include "internal/platform/process.h"
#include "internal/procscan/process_facts.h"
#include "internal/testutil/own_child.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/tracker.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;

class RecordingForwarder final : public EventForwarder {
 public:
  void Start() override {}
  void Stop() override {}
  std::size_t BufferLen() const override { return 0; }
  void EmitDrop(std::string_view, std::string_view, std::string_view, drops::Class, uint64_t,
                std::chrono::system_clock::time_point, std::chrono::system_clock::time_point) override {}
  void Enqueue(cloud::TovraEvent ev) override {
    std::lock_guard l(mu);
    events.push_back(std::move(ev));
  }
  std::mutex mu;
  std::vector<cloud::TovraEvent> events;
};

// The facts of Claude Code's captured PreToolUse input, as the hook program
// puts them on the wire; with an agent id it is a subagent's frame.
hooklistener::HookIntentEnvelope ClaudeFrame(std::string agent_id = "") {
  hooklistener::HookIntentEnvelope env;
  env.evt.session_id = "48aeeeac-c00a-438e-b380-9ea2606c380b";
  env.evt.cwd = "/work/project";
  env.evt.tool_name = "Bash";
  env.evt.tool_use_id = "toolu_fake_12b7cdbda40d438da275";
  env.evt.platform = "claude-code";
  env.evt.declared_platform = "claude-code";
  env.evt.parent_pid = 4242;
  if (!agent_id.empty()) {
    env.evt.harness_agent_id = std::move(agent_id);
    env.evt.harness_agent_type = "general-purpose";
  }
  env.anchor_pid = 4242;
  return env;
}

std::uint64_t RouteCount(std::string_view reason) {
  for (const auto& rc : drops::DefaultDroppedByReason()) {
    if (rc.layer == "subagent_route" && rc.reason == reason) return rc.count;
  }
  return 0;
}

class SessionWiringTest : public HubMaskingFixture {};

TEST_F(SessionWiringTest, TheBuildWiresEveryPart) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();
  ASSERT_NE(p.ident, nullptr);
  ASSERT_NE(p.subagent_routing, nullptr);
  EXPECT_EQ(p.subagents.get(), static_cast<ParkedToolCalls*>(p.subagent_routing.get()));
  EXPECT_NE(p.proc_registry, nullptr);
  EXPECT_NE(p.untracked_sessions, nullptr);
  EXPECT_TRUE(p.loops[static_cast<std::size_t>(LoopSlot::kIdentReaper)]);
  EXPECT_TRUE(p.loops[static_cast<std::size_t>(LoopSlot::kTrackRootKeepalive)]);
  EXPECT_FALSE(p.ident->track_root.load());
  EXPECT_FALSE(TrackerMintsRoots(p));
  // The loops end at once when stopped.
  std::stop_source stop;
  stop.request_stop();
  p.loops[static_cast<std::size_t>(LoopSlot::kIdentReaper)](stop.get_token());
  p.loops[static_cast<std::size_t>(LoopSlot::kTrackRootKeepalive)](stop.get_token());
}

TEST_F(SessionWiringTest, HookFramesOnThisBuild) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();
  auto fwd = std::make_shared<RecordingForwarder>();
  p.event_forwarder = fwd;
  const std::string cloud = unisession::CloudSessionUUID("48aeeeac-c00a-438e-b380-9ea2606c380b");

  const std::vector<hooklistener::HookIntentEnvelope> frames = {ClaudeFrame(), ClaudeFrame("a1b2c3"), ClaudeFrame(),
                                                                 ClaudeFrame("a1b2c3")};
  for (hooklistener::HookIntentEnvelope env : frames) {
    p.ident->IdentPromoteFromHookPeer(env.evt, hookadmit::HookPeer{});
    EXPECT_FALSE(env.evt.hook_tiered);
    p.subagent_routing->MarkHookSubagentSignal(env.anchor_pid, env.sender, env.evt);
    DeclareUntrackedHookSession(*app, cloud, env);
    EXPECT_EQ(HookSubagentSession(*app, cloud, env), cloud);
  }
  const auto counters = p.ident->tracker().Counters();
  EXPECT_EQ(counters.at("hook_tier_refused:untracked"), 4u);
  EXPECT_EQ(counters.at("hook_frames_untracked"), 4u);
  EXPECT_EQ(RouteCount("no_parent_session"), 2u);
  // One declaration for the session, with the unmasked directory.
  ASSERT_EQ(fwd->events.size(), 1u);
  EXPECT_EQ(fwd->events[0].session_event, "session_start");
  EXPECT_EQ(fwd->events[0].session_id, cloud);
  EXPECT_EQ(fwd->events[0].platform, "claude-code");
  EXPECT_EQ(fwd->events[0].working_dir, "/work/project");
  // The router's marks ran: the detector stands aside for that process.
  EXPECT_TRUE(p.subagent_routing->router().HookIntegrated(4242, ""));
  EXPECT_TRUE(p.subagent_routing->router().HookAttributed(4242, ""));
  EXPECT_THAT(IdentStatusSnapshot(*app).value(), HasSubstr("\"hook_frames_untracked\":4}"));
  // Nothing is parked here, and the flush sends nothing.
  p.subagents->FlushParked();
  EXPECT_EQ(fwd->events.size(), 1u);
}

// A frame whose anchor is a tracked agent process (the test's own fake
// claude) has a sender, carries the tracked session's cloud id and declares
// no hook-only session; a frame of an untracked anchor still does.
TEST_F(SessionWiringTest, ATrackedFrameHasASenderAndIsNotDeclaredHookOnly) {
  testutil::OwnProcessScope scope;
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  DaemonParts& p = app->parts();
  auto fwd = std::make_shared<RecordingForwarder>();
  p.event_forwarder = fwd;
  const auto claude = env_.Path("bin/claude");
  testutil::CopyProgram("/bin/sh", claude);
  testutil::OwnChild agent(claude.string(), {"claude", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto cmd = procscan::ReadProcessCommand(agent.pid());
    return cmd && cmd->exe == claude.string();
  }));
  auto start = procscan::ProcessStartTime(agent.pid());
  ASSERT_TRUE(start);
  const std::int64_t start_us =
      std::chrono::duration_cast<std::chrono::microseconds>(start->time_since_epoch()).count();
  ASSERT_NE(p.session_tracker, nullptr);
  std::optional<unisession::Session> root = p.session_tracker->EnsureRoot(agent.pid(), start_us);
  ASSERT_TRUE(root.has_value());
  const std::string tracked_cloud = unisession::CloudSessionUUID(root->id);

  auto ch = std::make_shared<hooklistener::IntentChannel>(4);
  hooklistener::HookIntentEnvelope tracked = ClaudeFrame();
  tracked.evt.parent_pid = agent.pid();
  hooklistener::RouteHookEvent(ch.get(), p.hook_lane.intake->tracker.get(), -1, tracked.evt, hookwire::Allow());
  hooklistener::HookIntentEnvelope untracked = ClaudeFrame();
  hooklistener::RouteHookEvent(ch.get(), p.hook_lane.intake->tracker.get(), -1, untracked.evt, hookwire::Allow());
  std::optional<hooklistener::HookIntentEnvelope> first = ch->TryReceive();
  std::optional<hooklistener::HookIntentEnvelope> second = ch->TryReceive();
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(first->sender.has_value());
  EXPECT_EQ(first->sender->id, root->id);
  EXPECT_EQ(first->sender->platform, "claude-code");
  EXPECT_EQ(app->ResolveCloudSessionID(agent.pid(), first->evt.session_id, ""), tracked_cloud);
  DeclareUntrackedHookSession(*app, tracked_cloud, *first);
  // Even under the payload's own session id a tracked frame declares nothing.
  DeclareUntrackedHookSession(*app, unisession::CloudSessionUUID(first->evt.session_id), *first);
  EXPECT_TRUE(fwd->events.empty());

  EXPECT_FALSE(second->sender.has_value());
  const std::string payload_cloud = unisession::CloudSessionUUID(second->evt.session_id);
  EXPECT_EQ(app->ResolveCloudSessionID(second->anchor_pid, second->evt.session_id, ""), payload_cloud);
  DeclareUntrackedHookSession(*app, payload_cloud, *second);
  ASSERT_EQ(fwd->events.size(), 1u);
  EXPECT_EQ(fwd->events[0].session_event, "session_start");
  EXPECT_EQ(fwd->events[0].session_id, payload_cloud);
}

TEST_F(SessionWiringTest, ADirectoryMaskingWouldChangeIsWithheld) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  auto fwd = std::make_shared<RecordingForwarder>();
  app->parts().event_forwarder = fwd;
  auto secret = ClaudeFrame();
  secret.evt.session_id = "s-1";
  secret.evt.cwd = "/work/tovin_" + std::string(32, 'Q');
  DeclareUntrackedHookSession(*app, unisession::CloudSessionUUID("s-1"), secret);
  ASSERT_EQ(fwd->events.size(), 1u);
  EXPECT_EQ(fwd->events[0].working_dir, "");
  EXPECT_EQ(MaskedHookPath(*app, "/work/project"), "/work/project");
  // Without a masker nothing is declared in the clear.
  app->parts().argv_masker.reset();
  app->parts().classify_engine.reset();
  EXPECT_EQ(MaskedHookPath(*app, "/work/project"), "");
  // Without a forwarder nothing is sent and nothing remembered.
  app->parts().event_forwarder.reset();
  auto other = ClaudeFrame();
  other.evt.session_id = "s-2";
  DeclareUntrackedHookSession(*app, unisession::CloudSessionUUID("s-2"), other);
  app->parts().event_forwarder = fwd;
  DeclareUntrackedHookSession(*app, unisession::CloudSessionUUID("s-2"), other);
  ASSERT_EQ(fwd->events.size(), 2u);
  EXPECT_EQ(fwd->events[1].session_event, "session_start");
  EXPECT_EQ(fwd->events[1].working_dir, "");
}

TEST_F(SessionWiringTest, WireSessionIDs) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  const harnessid::IDs with = harnessid::New("0b4c2d3e-1111-2222-3333-444455556666", "").value();
  const harnessid::IDs none;
  EXPECT_EQ(ResolveWireSessionID(*app, 0, "X", "T", with),
            unisession::CloudSessionUUID("0b4c2d3e-1111-2222-3333-444455556666"));
  EXPECT_EQ(ResolveWireSessionID(*app, 0, "X", "T", none), unisession::CloudSessionUUID("X"));
  EXPECT_EQ(ResolveWireSessionID(*app, 0, "", "T", none), "T");
}

TEST_F(SessionWiringTest, NestedSpawnsAndTerminationOnThisBuild) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  auto fwd = std::make_shared<RecordingForwarder>();
  app->parts().event_forwarder = fwd;
  unisession::Session s;
  s.id = "4242-1";
  s.root_pid = 4242;
  s.parent_session_id = "4000-1";
  s.spawned_by = "claude-code";
  EmitNestedHarnessSpawn(*app, s, "child", "parent");
  ASSERT_EQ(fwd->events.size(), 1u);
  EXPECT_EQ(fwd->events[0].action_type, "SUBAGENT_SPAWN");

  // The tracker's lifecycle handler sends the spawn for a started session
  // with a parent only.
  ASSERT_TRUE(*app->parts().on_session_lifecycle);
  (*app->parts().on_session_lifecycle)(s, "session_start");
  (*app->parts().on_session_lifecycle)(s, "session_end");
  unisession::Session root = s;
  root.parent_session_id.clear();
  (*app->parts().on_session_lifecycle)(root, "session_start");
  ASSERT_EQ(fwd->events.size(), 2u);
  EXPECT_EQ(fwd->events[1].session_id, unisession::CloudSessionUUID("4242-1"));
  EXPECT_EQ(fwd->events[1].parent_session_id, unisession::CloudSessionUUID("4000-1"));

  // The tracker owns no session: the order finds none, and Terminate (whose
  // signals would fail here) is never reached.
  int signals = 0;
  terminate::Deps d = terminate::PlatformDeps(nullptr);
  d.Signal = [&](std::int64_t, int, std::optional<terminate::TimePoint>) -> Status {
    ++signals;
    return {};
  };
  const terminate::Report r = TerminateSessionWith(app->parts(), unisession::CloudSessionUUID("4242-1"), d);
  EXPECT_EQ(r.result.Outcome, "session_not_found");
  EXPECT_EQ(r.result.Detail, "no live session with that id on this host");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(signals, 0);
  EXPECT_EQ(TerminateSession(app->parts(), "x", nullptr).result.Outcome, "session_not_found");
}

TEST_F(SessionWiringTest, TerminateSessionEndsASessionTheTrackerMinted) {
  auto app = Build("{}");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->parts().session_tracker, nullptr);
  // A fake Claude Code (a copy of a shell named claude) leading a session of
  // its own, with a child; minted as the hook intake mints a frame's anchor.
  const std::string claude = env_.Path("agent/bin/claude").string();
  testutil::CopyProgram("/bin/sh", claude);
  testutil::OwnChild agent("/usr/bin/setsid", {"setsid", claude, "-c", "sleep 300 & read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto cmd = procscan::ReadProcessCommand(agent.pid());
    return cmd && cmd->exe == claude && procscan::ProcessDescendants(agent.pid()).size() == 1;
  }));
  const std::int64_t child = procscan::ProcessDescendants(agent.pid()).front();
  auto start = procscan::ProcessStartTime(agent.pid());
  ASSERT_TRUE(start);
  const auto start_us = std::chrono::duration_cast<std::chrono::microseconds>(start->time_since_epoch()).count();
  std::optional<unisession::Session> s = app->parts().session_tracker->EnsureRoot(agent.pid(), start_us);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->platform, "claude-code");

  const terminate::Report r = TerminateSession(app->parts(), unisession::CloudSessionUUID(s->id), nullptr);
  EXPECT_FALSE(r.error) << (r.error ? r.error->Text() : "");
  EXPECT_EQ(r.result.Outcome, "terminated") << r.result.Detail;
  EXPECT_THAT(r.result.SignalledPIDs, ::testing::Contains(static_cast<std::int64_t>(agent.pid())));
  EXPECT_THAT(r.result.SignalledPIDs, ::testing::Contains(child));
  EXPECT_TRUE(agent.WaitZombie());
  EXPECT_NE(platform::ProbeProcess(child), platform::ProcessLiveness::kRunning);
}

}  // namespace
}  // namespace tovra::daemon
