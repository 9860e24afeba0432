// The work agent sessions add to every hook frame: agent identification's
// hook-frame path, the subagent router's marks, the hook-only session
// declaration (with a fake forwarder and the daemon's real path masking) and
// the subagent session lookup, measured beside the same frame's handling
// without them (decoding the frame and handing its envelope to the recording
// queue, which a worker drains) in one run; BM_AddedWork times the added
// work alone, the steadier figure on a loaded machine.
//
// Goal: under 5 us added per frame at the median. Figures: bench/RESULTS.md.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/classify/engine.h"
#include "internal/argvmask/masker.h"
#include "internal/daemon/agentident_wiring.h"
#include "internal/daemon/classify_labels.h"
#include "internal/daemon/package_tables.h"
#include "internal/daemon/subagent_route.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hookonly/untracked.h"
#include "internal/hooklistener/intent.h"
#include "internal/unisession/session_ids.h"
#include "pkg/hookwire/event.h"

namespace {

using namespace tovra;

// One Claude Code PreToolUse frame as tovra-hook sends it (the captured
// input's facts), for a subagent when agent is set.
std::string Body(bool agent) {
  std::string b =
      "{\"tool_name\":\"Bash\",\"platform\":\"claude-code\",\"session_id\":\"48aeeeac-c00a-438e-b380-9ea2606c380b\","
      "\"cwd\":\"/home/dev/project\",\"parent_pid\":4242,\"tool_use_id\":\"toolu_fake_12b7cdbda40d438da275\","
      "\"tool_input\":{\"command\":\"echo hello > out.txt\",\"description\":\"Run the command the test asked for\"}";
  if (agent) b += ",\"harness_agent_id\":\"a5f1c0de9\",\"harness_agent_type\":\"general-purpose\"";
  b += "}";
  return b;
}

struct World {
  World() {
    drops::SetDefault(counter);
    (void)daemon::InitPackageTables();
    engine = classify::NewEngine().value();
    masker = std::make_shared<argvmask::Masker>(argvmask::New(engine.get()));
    ident = daemon::AgentIdentState::Create(nullptr, {});
    daemon::SubagentRoutingDeps d;
    d.tracked_session_id = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
    d.enqueue = [this](cloud::TovraEvent) { sent.fetch_add(1, std::memory_order_relaxed); };
    routing = std::make_shared<daemon::SubagentRouting>(std::make_shared<daemon::SubagentRouter>(), d);
    path_masker = [this](std::string_view p) -> std::pair<std::string, bool> {
      daemon::ContentLabelsResult r = daemon::MaskContentLabels(engine.get(), *masker, true, {{"cwd", std::string(p)}},
                                                                daemon::HookContentLabels());
      return {r.labels["cwd"], r.failed_closed};
    };
    drain = std::jthread([this](std::stop_token st) {
      while (auto env = ch.Receive(st)) benchmark::DoNotOptimize(env->evt.tool_name.size());
    });
  }
  ~World() {
    ch.Close();
    drain.request_stop();
    drain.join();
    drops::SetDefault(nullptr);
  }
  std::shared_ptr<drops::Counter> counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  std::shared_ptr<classify::Engine> engine;
  std::shared_ptr<argvmask::Masker> masker;
  std::shared_ptr<daemon::AgentIdentState> ident;
  std::shared_ptr<daemon::SubagentRouting> routing;
  hookonly::UntrackedSessionSet sessions;
  hookonly::PathMasker path_masker;
  std::atomic<std::uint64_t> sent{0};
  hooklistener::IntentChannel ch{hooklistener::kIntentChannelCapacity};
  std::jthread drain;
};

World& W() {
  static World w;
  return w;
}

// The frame's handling without this work: decode, validate nothing more,
// hand the envelope on.
void Handle(World& w, const std::string& body, bool with_sessions) {
  hookwire::Event evt;
  if (!hookwire::UnmarshalEvent(body, &evt)) std::abort();
  evt.declared_platform = evt.platform;
  hookadmit::HookPeer peer;
  if (with_sessions) w.ident->IdentPromoteFromHookPeer(evt, peer);
  const hooklistener::SubagentSignal signal = [&w](std::int64_t a, const std::optional<hookadmit::TrackedSession>& s,
                                                   const hookwire::Event& e) {
    w.routing->MarkHookSubagentSignal(a, s, e);
  };
  hooklistener::HookIntentEnvelope env;
  env.evt = evt;
  env.anchor_pid = evt.parent_pid;
  if (with_sessions) {
    // Recording's side: the frame's cloud session id, the declaration and
    // the subagent session.
    signal(env.anchor_pid, env.sender, env.evt);
    const std::string cloud = unisession::CloudSessionUUID(env.evt.session_id);
    hookonly::HookFrameFacts f{env.evt.platform, env.evt.session_id, env.evt.cwd, env.evt.project_dir, false};
    hookonly::DeclareUntrackedHookSession(w.sessions, false, cloud, f, w.path_masker,
                                          [&w](cloud::TovraEvent) { w.sent.fetch_add(1); });
    benchmark::DoNotOptimize(w.routing->HookSubagentSession(cloud, env));
  }
  hooklistener::RouteHookEvent(&w.ch, nullptr, 0, std::move(evt), {});
}

void BM_Frame(benchmark::State& state) {
  World& w = W();
  const bool with_sessions = state.range(0) != 0;
  const bool agent = state.range(1) != 0;
  const std::string body = Body(agent);
  for (auto _ : state) Handle(w, body, with_sessions);
  state.SetLabel(std::string(with_sessions ? "with agent sessions" : "without") + (agent ? ", subagent frame" : ""));
}
BENCHMARK(BM_Frame)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// The added work alone, on an already decoded frame: the least noisy view of
// what the sessions cost per frame on a shared machine.
void BM_AddedWork(benchmark::State& state) {
  World& w = W();
  hookwire::Event decoded;
  if (!hookwire::UnmarshalEvent(Body(state.range(0) != 0), &decoded)) std::abort();
  decoded.declared_platform = decoded.platform;
  const hookadmit::HookPeer peer;
  for (auto _ : state) {
    hooklistener::HookIntentEnvelope env;
    env.evt = decoded;
    env.anchor_pid = env.evt.parent_pid;
    w.ident->IdentPromoteFromHookPeer(env.evt, peer);
    w.routing->MarkHookSubagentSignal(env.anchor_pid, env.sender, env.evt);
    const std::string cloud = unisession::CloudSessionUUID(env.evt.session_id);
    hookonly::HookFrameFacts f{env.evt.platform, env.evt.session_id, env.evt.cwd, env.evt.project_dir, false};
    hookonly::DeclareUntrackedHookSession(w.sessions, false, cloud, f, w.path_masker,
                                          [&w](cloud::TovraEvent) { w.sent.fetch_add(1); });
    benchmark::DoNotOptimize(w.routing->HookSubagentSession(cloud, env));
  }
  state.SetLabel(state.range(0) != 0 ? "subagent frame" : "frame");
}
BENCHMARK(BM_AddedWork)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
