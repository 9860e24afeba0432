#include "internal/eslistener/service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/eslistener/test_support_test.h"
#include "internal/log/capture_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::eslistener {
namespace {

using std::chrono::seconds;

class FakeForwarder {
 public:
  void Enqueue(cloud::TovraEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<cloud::TovraEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.action_type);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<cloud::TovraEvent> events_;
};

struct Counter final : ActiveCounter {
  std::atomic<int> n{0};
  int ActiveCount() override { return n.load(); }
};

struct Harness {
  testutil::TempEnv env;
  CapturedProcess proc;
  clock::Fake clk{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  std::shared_ptr<audit::DB> db;
  FakeForwarder fwd;
  std::shared_ptr<Counter> agents = std::make_shared<Counter>();
  std::shared_ptr<Listener> listener;
  std::unique_ptr<ESListenerService> svc;
  std::vector<std::string> relaunched;
  std::optional<std::string> console;

  explicit Harness(bool watchdog = true, std::function<void(ServiceHooks&)> more = nullptr) {
    auto opened = audit::OpenDB(env.Path("data").string());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
    if (opened) db = *opened;
    Config lc;
    lc.socket_path = env.Path("data/es-events.sock").string();
    lc.logger = log::StructuredLogger(std::make_shared<log::CaptureWriter>());
    lc.discovery_dir = env.Path("etc").string();
    listener = std::make_shared<Listener>(lc);
    ServiceConfig cfg{.have_config = true, .watchdog_enabled = watchdog, .recover_window_seconds = 45,
                      .data_dir = env.Path("data").string()};
    ServiceHooks hooks;
    hooks.active_counter = agents;
    hooks.markers.audit_db = [this] { return db; };
    hooks.markers.enqueue = [this](cloud::TovraEvent e) { fwd.Enqueue(std::move(e)); };
    hooks.markers.org_id = "org-1";
    hooks.reviver_seams.console_uid = [this] { return console; };
    hooks.reviver_seams.relaunch = [this](std::string uid) { relaunched.push_back(uid); };
    if (more) more(hooks);
    svc = std::make_unique<ESListenerService>(listener, cfg, std::move(hooks), clk);
  }
  ~Harness() {
    svc.reset();
    if (db) (void)db->Close();
  }
  Mono Now() { return clk.Now().mono; }
  std::vector<std::string> AuditMethods() {
    db->Flush();
    std::vector<std::string> out;
    auto rows = db->Recent(100);
    for (const auto& r : rows) out.push_back(r.method);
    return out;
  }
};

ESHeartbeat ESBeat() {
  ESHeartbeat hb;
  hb.rss_mb = 41;
  hb.watched_processes = 7;
  hb.buffer_depth = 2;
  return hb;
}

NEHeartbeat NEBeat(std::int64_t pid, std::uint64_t started) {
  NEHeartbeat hb;
  hb.extension_pid = pid;
  hb.uptime_seconds = 12;
  hb.flows_started = started;
  hb.flows_completed = 1;
  return hb;
}

TEST(ESLivenessMarkers, UpDownRecoveredReachLogAuditAndCloud) {
  Harness h;
  const Mono start = h.Now();
  h.svc->HandleESHeartbeat(ESBeat());
  h.svc->HandleESHeartbeat(ESBeat());  // no outage: no marker
  h.clk.Advance(seconds(30));
  h.svc->WatchdogTick(h.Now(), start);  // exactly 30 s: not down
  h.clk.Advance(seconds(1));
  h.svc->WatchdogTick(h.Now(), start);
  h.clk.Advance(seconds(5));
  h.svc->WatchdogTick(h.Now(), start);  // same outage: once
  h.clk.Advance(seconds(4));
  h.svc->HandleESHeartbeat(ESBeat());
  EXPECT_EQ(h.fwd.Actions(), (std::vector<std::string>{"PIPELINE_es_up", "PIPELINE_es_down", "PIPELINE_es_recovered"}));
  EXPECT_EQ(h.AuditMethods(),
            (std::vector<std::string>{"pipeline:es_up", "pipeline:es_down", "pipeline:es_recovered"}));
  EXPECT_EQ(h.proc.Count("pipeline marker: es_up (rss_mb=41 watched_processes=7 buffer_depth=2)"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: es_down (silence=31s beats_seen=2)"), 1);
  EXPECT_EQ(h.proc.Count("ES extension appears down: no heartbeat for 31s"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: es_recovered (down_for=40s rss_mb=41 watched_processes=7)"), 1);
  const auto ev = h.fwd.Events().front();
  EXPECT_EQ(ev.schema_version, 2);
  EXPECT_EQ(ev.org_id, "org-1");
  EXPECT_EQ(ev.source, "ne_watchdog");
  EXPECT_EQ(ev.platform, "endpoint_security");
  EXPECT_EQ(ev.decision, "LOG_ONLY");
  EXPECT_EQ(ev.labels, (Labels{{"detail", "rss_mb=41 watched_processes=7 buffer_depth=2"},
                               {"kind", "es_up"},
                               {"source", "ne_watchdog"}}));
  h.db->Flush();
  const auto rows = h.db->Recent(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].server_name, "tovra.pipeline");
  EXPECT_EQ(rows[0].direction, "internal");
  EXPECT_EQ(rows[0].verdict, "log_only");
  EXPECT_EQ(rows[0].response_json.value_or(""), "down_for=40s rss_mb=41 watched_processes=7");
  EXPECT_EQ(rows[0].timestamp, "2026-01-01T00:00:40.000Z");
}

TEST(NELivenessMarkers, UpRestartedDownRecoveredAndSkew) {
  Harness h;
  const Mono start = h.Now();
  NEHeartbeat first = NEBeat(100, 5);
  first.flows_intercepted = 10;
  first.flows_completed = 4;
  first.active_flows = 5;  // skew 1, but never warned on the first beat
  h.svc->HandleNEHeartbeat(first);
  h.svc->HandleNEHeartbeat(first);  // skew=1 now warned
  h.svc->HandleNEHeartbeat(first);  // same skew, same process: quiet
  NEHeartbeat moved = first;
  moved.extension_pid = 200;
  h.svc->HandleNEHeartbeat(moved);  // restarted; same skew after a process change warns again
  h.clk.Advance(seconds(31));
  h.svc->WatchdogTick(h.Now(), start);
  h.svc->HandleNEHeartbeat(moved);
  EXPECT_EQ(h.fwd.Actions(), (std::vector<std::string>{"PIPELINE_ne_up", "PIPELINE_ne_restarted", "PIPELINE_ne_down",
                                                       "PIPELINE_ne_recovered"}));
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_up (extension_pid=100 uptime=12s)"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_restarted (old_pid=100 new_pid=200 uptime=12s)"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_down (silence=31s last_pid=200)"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_recovered (down_for=31s extension_pid=200)"), 1);
  EXPECT_EQ(h.proc.Count("NE flow counters are INCONSISTENT (skew=1): intercepted=10 completed=4 active=5"), 2);
  const auto down = h.fwd.Events()[2];
  EXPECT_EQ(down.labels.at("extension_pid"), "200");
  EXPECT_EQ(down.labels.at("flows_started"), "5");
  EXPECT_EQ(down.labels.at("flows_completed"), "4");
  EXPECT_EQ(h.AuditMethods().size(), 4u);
}

TEST(FilterLivenessMarkers, UpSilentResumedRestartedBlind) {
  Harness h;
  std::uint64_t started = 1;
  auto proxy_beat = [&](bool new_flow) {
    if (new_flow) ++started;
    h.svc->HandleNEHeartbeat(NEBeat(50, started));
  };
  NEFilterHeartbeat f;
  f.extension_pid = 60;
  f.uptime_seconds = 3;
  f.flows_seen = 9;
  f.give_ups = {{"b", 2}, {"a", 1}};
  proxy_beat(false);
  h.svc->HandleFilterHeartbeat(f);
  for (int i = 0; i < 89; i += 10) {
    h.clk.Advance(seconds(10));
    proxy_beat(false);
  }
  h.svc->FilterTick();  // 90 s: silent
  h.svc->FilterTick();  // same silence: quiet
  h.clk.Advance(seconds(5));
  h.svc->HandleFilterHeartbeat(f);  // resumed after 95 s
  NEFilterHeartbeat other = f;
  other.extension_pid = 61;
  h.svc->HandleFilterHeartbeat(other);  // restarted; the stall clock starts again
  for (int i = 0; i < 9; ++i) {
    h.clk.Advance(seconds(10));
    proxy_beat(i == 7);  // the proxy starts a flow 11 s before the last filter beat
  }
  h.clk.Advance(seconds(1));
  h.svc->HandleFilterHeartbeat(other);  // stalled 91 s while the proxy advanced: blind
  h.svc->HandleFilterHeartbeat(other);  // blind once per process
  std::vector<std::string> filter;
  for (const auto& a : h.fwd.Actions()) {
    if (a.rfind("PIPELINE_ne_filter", 0) == 0) filter.push_back(a);
  }
  EXPECT_EQ(filter, (std::vector<std::string>{"PIPELINE_ne_filter_up", "PIPELINE_ne_filter_silent",
                                              "PIPELINE_ne_filter_resumed", "PIPELINE_ne_filter_restarted",
                                              "PIPELINE_ne_filter_blind"}));
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_filter_up (extension_pid=60 uptime=3s seen=9 emitted=0 ip_only=0 "
                         "dropped=0 queue=0 give_ups[a=1 b=2])"),
            1);
  EXPECT_EQ(h.proc.Count("ne_filter_silent (extension_pid=60 silence=1m30s"), 1);
  EXPECT_EQ(h.proc.Count("ne_filter_resumed (extension_pid=60 after_silence=1m35s"), 1);
  EXPECT_EQ(h.proc.Count("ne_filter_restarted (old_pid=60 new_pid=61 uptime=3s)"), 1);
  EXPECT_EQ(h.proc.Count("ne_filter_blind (extension_pid=61 flows_seen=9 stalled_for=1m31s while the transparent proxy "
                         "started a NEW flow within 1m30s (proxy last advanced 11s ago)"),
            1);
}

TEST(FilterLivenessMarkers, QuietWhileTheProxyIsSilent) {
  Harness h;
  h.svc->HandleNEHeartbeat(NEBeat(50, 1));
  NEFilterHeartbeat f;
  f.extension_pid = 60;
  h.svc->HandleFilterHeartbeat(f);
  h.clk.Advance(seconds(100));
  h.svc->FilterTick();
  EXPECT_EQ(h.proc.Count("ne_filter_silent"), 0);
}

TEST(WatchdogRevive, ColdStartRelaunchMarkersAndDuringRevive) {
  Harness h;
  h.console = "501";
  h.agents->n = 1;
  const Mono start = h.Now();
  h.clk.Advance(seconds(44));
  h.svc->WatchdogTick(h.Now(), start);
  EXPECT_TRUE(h.relaunched.empty());
  h.clk.Advance(seconds(1));
  h.svc->WatchdogTick(h.Now(), start);
  ASSERT_EQ(h.relaunched, std::vector<std::string>{"501"});
  EXPECT_EQ(h.proc.Count("reason=ne_never_seen+es_never_seen attempt=1"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: ne_revive_attempted (reason=silence cold_start_silence=45s)"), 1);
  EXPECT_EQ(h.proc.Count("pipeline marker: es_revive_attempted (reason=silence cold_start_silence=45s)"), 1);
  // The extension comes up, then goes quiet inside the revive window.
  h.svc->HandleESHeartbeat(ESBeat());
  h.clk.Advance(seconds(31));
  h.svc->WatchdogTick(h.Now(), start);
  EXPECT_EQ(h.proc.Count("pipeline marker: es_down (silence=31s beats_seen=1 during_revive=true)"), 1);
  EXPECT_EQ(h.proc.Count("ES extension appears down: no heartbeat for 31s (during_revive=true: within 2m0s of our own "
                         "TovraAgent relaunch"),
            1);
  const auto events = h.fwd.Events();
  EXPECT_EQ(events.back().labels.at("during_revive"), "true");
  EXPECT_EQ(events.front().labels.count("during_revive"), 0u);
}

TEST(WatchdogRevive, GateRefusals) {
  struct Case {
    const char* name;
    int agents;
    bool seen_ne;
    bool awaiting;
    std::string want_block;
  };
  const std::vector<Case> cases = {
      {"cold start without agents or evidence", 0, false, false, "cold_start_unproven"},
      {"seen layer awaiting the user's approval", 1, true, true, "awaiting_user_approval"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.console = "501";
    h.agents->n = c.agents;
    h.svc->ne_awaiting_approval = [&] { return c.awaiting; };
    const Mono start = h.Now();
    if (c.seen_ne) h.svc->HandleNEHeartbeat(NEBeat(5, 1));
    h.clk.Advance(seconds(50));
    const ReviveDecision d = h.svc->ne_liveness().Decide(h.Now(), h.agents.get(), seconds(45), kZombieThreshold, start,
                                                         h.svc->ne_cold_start, h.svc->ne_awaiting_approval);
    EXPECT_EQ(d.blocked_by, c.want_block) << c.name;
    EXPECT_TRUE(d.reason.empty()) << c.name;
  }
}

TEST(WatchdogRevive, DisabledWatchdogHasNoReviverAndDecidesNothing) {
  Harness h(false);
  EXPECT_EQ(h.svc->reviver(), nullptr);
  EXPECT_EQ(h.svc->RecoverWindow(), Nanos(0));
  h.agents->n = 3;
  const Mono start = h.Now();
  h.clk.Advance(seconds(600));
  h.svc->WatchdogTick(h.Now(), start);
  EXPECT_TRUE(h.fwd.Events().empty());
  Harness on;
  EXPECT_NE(on.svc->reviver(), nullptr);
  EXPECT_EQ(on.svc->RecoverWindow(), Nanos(seconds(45)));
  EXPECT_EQ(on.svc->reviver()->Stats().base_cooldown, Nanos(seconds(300)));
}

TEST(ESListenerServiceRun, FedQueuesReachTheDrainsAndStopEndsEverything) {
  int flushed = 0, closed = 0;
  Harness h(true, [&](ServiceHooks& k) {
    k.flush_file_telemetry = [&] { ++flushed; };
    k.close_coalescer = [&] { ++closed; };
  });
  ASSERT_TRUE(h.svc->Start(task::Background()));
  ESEvent ev;
  ev.type = "write";
  ASSERT_EQ(h.listener->Events().TrySend(ev), task::SendResult::kSent);
  ASSERT_EQ(h.listener->ESHeartbeats().TrySend(ESBeat()), task::SendResult::kSent);
  ASSERT_EQ(h.listener->NEHeartbeats().TrySend(NEBeat(9, 1)), task::SendResult::kSent);
  NEFilterHeartbeat fb;
  fb.extension_pid = 10;
  ASSERT_EQ(h.listener->NEFilterHeartbeats().TrySend(fb), task::SendResult::kSent);
  for (int i = 0; i < 2000 && h.fwd.Events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.svc->Stop());
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(closed, 1);
  auto actions = h.fwd.Actions();
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"PIPELINE_es_up", "PIPELINE_ne_filter_up", "PIPELINE_ne_up"}));
  // The write frame named no exit: the placeholder drain books it as unaccounted.
  EXPECT_EQ(h.svc->drain_ledger().Total(0, DrainTypeOf("write")), 1u);
  EXPECT_EQ(h.proc.Dropped("es_drain", "unaccounted"), 1u);
  EXPECT_EQ(h.proc.Count("finishDrain"), 0);
  EXPECT_EQ(h.proc.Count("still running"), 0);
}

TEST(ESListenerServiceRun, WatchdogEndsOnTheRunsStopToken) {
  Harness h;
  task::Context run = task::WithCancel(task::Background());
  ASSERT_TRUE(h.svc->Start(run));
  EXPECT_FALSE(h.svc->WatchdogEnded());
  run.Cancel();
  for (int i = 0; i < 2000 && !h.svc->WatchdogEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.svc->WatchdogEnded());
  ASSERT_TRUE(h.svc->Stop());
}

TEST(ESListenerServiceRun, BlockedDrainWorkerGivesTheWarningAndFlushStillRuns) {
  std::atomic<bool> release{false};
  int flushed = 0;
  Harness h(true, [&](ServiceHooks& k) {
    k.drain_worker = [&](HandOff& in, DrainShard&) {
      while (in.Receive(std::stop_token())) {
      }
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    k.flush_file_telemetry = [&] { ++flushed; };
  });
  h.svc->SetFinishWaitForTesting(std::chrono::milliseconds(30));
  ASSERT_TRUE(h.svc->Start(task::Background()));
  ASSERT_TRUE(h.svc->Stop());
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(h.proc.Count("still running 30ms after the listener closed; flushing file telemetry anyway"), 1);
  release = true;
}

}  // namespace
}  // namespace tovra::eslistener
