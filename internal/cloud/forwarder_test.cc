// The forwarder against the stand-in control plane.
#include "internal/cloud/forwarder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/cloud/event_json.h"
#include "internal/cloud/pin_roots.h"
#include "internal/cloud/startup_tables.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecloud::Answer;
constexpr const char* kHost = "api.tovra.io";
constexpr const char* kMachine = "11111111-2222-4333-8444-555555555555";

TovraEvent Ev(const std::string& id, const std::string& action = "FILE_READ") {
  TovraEvent e;
  e.schema_version = kSchemaVersion;
  e.event_id = id;
  e.action_type = action;
  e.timestamp = EventTime::Now();
  return e;
}

TEST(IsHotEvent, LaneChoice) {
  struct Case {
    std::string name;
    void (*set)(TovraEvent&);
    bool hot;
  };
  const std::vector<Case> cases = {
      {"plain", [](TovraEvent&) {}, false},
      {"hot set", [](TovraEvent& e) { e.action_type = "TOOL_DECISION"; }, true},
      {"prefix", [](TovraEvent& e) { e.action_type = "LLM_SOMETHING_NEW"; }, true},
      {"longer than a prefix", [](TovraEvent& e) { e.action_type = "DECISION_BLOCKED_X"; }, true},
      {"block", [](TovraEvent& e) { e.decision = "BLOCK"; }, true},
      {"block in other case", [](TovraEvent& e) { e.decision = "block"; }, false},
      {"session event", [](TovraEvent& e) { e.session_event = "x"; }, true},
  };
  for (const Case& c : cases) {
    TovraEvent e = Ev("e");
    c.set(e);
    EXPECT_EQ(IsHotEvent(e), c.hot) << c.name;
  }
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    DropReasons();
    dir_ = env_.Path("data");
    fs::create_directories(dir_);
    fakecloud::ServerOptions so;
    so.dns_names = {kHost};
    auto s = fakecloud::Server::Start(so);
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    SetPinTableForTesting(PinTable{"tovra.io", {{"test root", srv_->chain().ca_pem}}});
    ClientOptions o;
    o.env = [](std::string_view) { return std::string(); };
    o.resolver.cache_dir = env_.Path("no-cache").string();
    o.resolver.public_resolvers = {};
    o.resolver.system = [](std::string_view, std::chrono::milliseconds,
                           std::stop_token) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    client_ = std::make_unique<Client>(fmt::format("https://{}:{}", kHost, srv_->port()), "tok", kMachine, o);
  }
  void TearDown() override {
    drops::ResetDefaultForTesting();
    SetPinTableForTesting(std::nullopt);
  }

  ForwarderOptions Opts() {
    ForwarderOptions o;
    o.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    o.jitter = [](std::int64_t) { return std::int64_t{0}; };
    return o;
  }

  // Every event id the fake received at /v1/ingest, in order.
  std::vector<std::string> Received(std::vector<std::size_t>* sizes = nullptr) const {
    std::vector<std::string> ids;
    for (const auto& r : srv_->Requests()) {
      if (r.path != "/v1/ingest") continue;
      auto doc = json::Parse(r.body);
      if (!doc) continue;
      auto events = doc->Root().Find("events");
      if (sizes) sizes->push_back(events->size());
      for (const auto& e : events->Elements()) ids.emplace_back(e.Find("event_id")->String());
    }
    return ids;
  }

  std::string Spooled(const std::string& lane) const {
    const fs::path p = dir_ / ("forwarder-" + lane + "-overflow.jsonl");
    return fs::exists(p) ? testutil::ReadFile(p) : std::string();
  }

  testutil::TempEnv env_;
  std::shared_ptr<drops::Counter> counter_;
  fs::path dir_;
  std::unique_ptr<fakecloud::Server> srv_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(ForwarderTest, DeliversWithMachineIDAndToken) {
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, R"({"accepted":2,"rejected":0})"});
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.Start();
  f.Enqueue(Ev("a"));
  f.Enqueue(Ev("b", "TOOL_DECISION"));
  auto [left, timed_out] = f.FlushWithin(10s);
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(timed_out);
  f.Stop();
  f.Stop();  // once
  auto ids = Received();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  for (const auto& r : srv_->Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_NE(r.body.find(std::string("\"machine_id\":\"") + kMachine + "\""), std::string::npos);
  }
  EXPECT_EQ(Spooled("hot") + Spooled("bulk"), "");
  // After Stop an event is lost as closed_at_shutdown, logged at most once
  // every 10 seconds with the count of those not logged.
  log::ResetForTesting();
  for (int i = 0; i < 3; ++i) f.Enqueue(Ev("late"));
  std::uint64_t closed = 0;
  for (const auto& rc : counter_->DroppedByReason()) {
    if (rc.reason == "closed_at_shutdown") closed += rc.count;
  }
  EXPECT_EQ(closed, 3u);
  std::size_t lines = 0;
  for (const auto& l : log::RecentLines(20)) lines += l.find("arrived after this lane's spool closed") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(f.Health().bulk.dropped.at("spill_closed_at_shutdown"), 3);
}

TEST_F(ForwarderTest, FullBufferEvictsTheOldestAndCutsAtTheBatchSize) {
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  ForwarderOptions o = Opts();
  o.hot = LaneConfig{300, 200ms, 256};
  Forwarder f(client_.get(), dir_.string(), o);
  for (int i = 0; i < 301; ++i) f.Enqueue(Ev("h" + std::to_string(i), "TOOL_DECISION"));
  f.Enqueue(Ev("h0", "TOOL_DECISION"));  // an id seen before, in the same batch as its first
  EXPECT_EQ(f.Stats(true).buffered, 300u);
  EXPECT_EQ(f.Stats(true).overflowed, 2u);  // h0 and h1 went toward the spool
  f.Start();
  EXPECT_EQ(f.FlushWithin(10s).first, 0u);
  f.Stop();
  std::vector<std::size_t> sizes;
  const auto ids = Received(&sizes);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 256u);
  EXPECT_EQ(ids.front(), "h2");
  // h1 went toward the spool: delivered after it was read back, or still there.
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "h1") != ids.end() ||
              Spooled("hot").find("\"event_id\":\"h1\"") != std::string::npos);
}

TEST_F(ForwarderTest, DuplicateIDsInOneBatchAreSentOnce) {
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.Enqueue(Ev("same"));
  f.Enqueue(Ev("same"));
  f.Enqueue(Ev("other"));
  f.Start();
  EXPECT_EQ(f.FlushWithin(10s).first, 0u);
  f.Stop();
  EXPECT_EQ(Received(), (std::vector<std::string>{"same", "other"}));
  EXPECT_EQ(f.Stats(false).deduped, 1u);
}

TEST_F(ForwarderTest, SixFailuresSpoolTheBatchAfterDoublingWaits) {
  srv_->Script("POST", "/v1/ingest", Answer{503, {}, "down"});
  std::atomic<int> seen{0};
  ForwarderOptions o = Opts();
  Forwarder f(client_.get(), dir_.string(), o);
  f.Enqueue(Ev("x"));
  f.Start();
  for (int i = 0; i < 500 && Spooled("bulk").empty(); ++i) std::this_thread::sleep_for(10ms);
  (void)seen;
  f.Stop();
  {
    std::lock_guard lock(mu_);
    ASSERT_GE(waits_.size(), 5u);
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waits_.begin(), waits_.begin() + 5),
              (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));
  }
  EXPECT_NE(Spooled("bulk").find("\"event_id\":\"x\""), std::string::npos);
  EXPECT_GE(f.Stats(false).push_errors, 6u);
}

TEST_F(ForwarderTest, RateLimitWaitsAreClamped) {
  struct Case {
    std::string retry_after;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{"0", 1s}, {"600", 120s}, {"30", 30s}}) {
    srv_->ClearScript();
    srv_->ClearRequests();
    srv_->Script("POST", "/v1/ingest", Answer{429, {{"Retry-After", c.retry_after}}, ""});
    srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
    {
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    Forwarder f(client_.get(), dir_.string(), Opts());
    f.Enqueue(Ev("r" + c.retry_after));
    f.Start();
    EXPECT_EQ(f.FlushWithin(10s).first, 0u);
    f.Stop();
    std::lock_guard lock(mu_);
    ASSERT_EQ(waits_.size(), 1u) << c.retry_after;
    EXPECT_EQ(waits_[0], c.want) << c.retry_after;
  }
}

TEST_F(ForwarderTest, A422KeepsFutureSkewedEventsAndDropsTheRest) {
  srv_->Script("POST", "/v1/ingest",
               Answer{422, {}, R"({"errors":[{"index":0,"reason":"timestamp too far in the future"},{"index":1,"reason":"bad"}]})"});
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.Enqueue(Ev("future"));
  f.Enqueue(Ev("bad"));
  f.Start();
  for (int i = 0; i < 500 && f.Stats(false).rejected_422 == 0; ++i) std::this_thread::sleep_for(10ms);
  f.Stop();
  EXPECT_EQ(f.Stats(false).rejected_422, 1u);
  EXPECT_NE(Spooled("bulk").find("\"event_id\":\"future\""), std::string::npos);
  EXPECT_EQ(Spooled("bulk").find("\"event_id\":\"bad\""), std::string::npos);
}

TEST_F(ForwarderTest, SpooledEventsAtStopArriveAfterARestart) {
  srv_->Script("POST", "/v1/ingest", Answer{503, {}, ""});
  {
    Forwarder f(client_.get(), dir_.string(), Opts());
    for (int i = 0; i < 5; ++i) f.Enqueue(Ev("s" + std::to_string(i)));
    f.Stop();  // never started: the buffer is spooled
  }
  EXPECT_NE(Spooled("bulk").find("\"event_id\":\"s4\""), std::string::npos);
  srv_->ClearScript();
  srv_->ClearRequests();
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.Start();
  for (int i = 0; i < 500 && Received().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  f.Stop();
  EXPECT_EQ(Received(), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  EXPECT_EQ(Spooled("bulk"), "");
}

TEST_F(ForwarderTest, WithoutLogBodiesContentIsRedactedAndNegotiatedLabelsWithheld) {
  srv_->Script("POST", "/v1/ingest",
               Answer{200, {}, R"({"accepted":1,"rejected":0,"accepted_label_keys":["severity"]})"});
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.ApplyContentPolicy(false);
  TovraEvent e = Ev("p");
  e.arguments = R"({"command":"cat ~/.ssh/id_rsa"})";
  e.labels = {{"severity", "high"}};
  f.Enqueue(e);
  f.Start();
  EXPECT_EQ(f.FlushWithin(10s).first, 0u);
  f.Stop();
  auto reqs = srv_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].body.find(R"("arguments":"[redacted: log_bodies=false]")"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(R"("severity":"[redacted: log_bodies=false]")"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].body.find("id_rsa"), std::string::npos);
}

TEST(ForwarderHealth, LaneBlockBeforeAnyPush) {
  LaneHealth h;
  h.enqueued = 3;
  h.dropped = {{"rejected_422", 0}};
  auto text = EncodeLaneHealth(h);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("last_push_ok":"0001-01-01T00:00:00Z")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("last_push_err_at":"0001-01-01T00:00:00Z")"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"last_push_err\":"), std::string::npos) << *text;
  EXPECT_EQ(text->find(R"({"enqueued":3,"pushed":0,)"), 0u) << *text;
}

TEST(ForwarderHealth, BandCounterCells) {
  struct Case {
    std::string band, source;
    bool hot;
    std::string want_band;
    bool want_es;
  };
  const std::vector<Case> cases = {
      {"", "hook", false, "none", false},
      {"KNOWN_SAFE", "es", true, "KNOWN_SAFE", true},
      {"known_safe", "es", false, "other", true},  // letter case counts
      {"ANOMALOUS", "ES", true, "ANOMALOUS", false},
      {"UNCERTAIN", "hook", true, "UNCERTAIN", false},
  };
  for (const Case& c : cases) {
    BandCounter b;
    TovraEvent e;
    e.confidence_band = c.band;
    e.source = c.source;
    b.Add(e, c.hot);
    const ConfidenceBandHealth h = b.Snapshot();
    ASSERT_EQ(h.enqueued.size(), 5u);
    std::int64_t total = 0;
    for (const auto& [name, l] : h.enqueued) total += l.hot.es + l.hot.other + l.bulk.es + l.bulk.other;
    EXPECT_EQ(total, 1) << c.band;
    const BandLaneCounts& l = h.enqueued.at(c.want_band);
    const BandSourceCounts& lane = c.hot ? l.hot : l.bulk;
    EXPECT_EQ(c.want_es ? lane.es : lane.other, 1) << c.band;
    EXPECT_NE(h.semantics.find(R"(lane and source (es = source "es"). At rest)"), std::string::npos);
  }
}

TEST_F(ForwarderTest, HealthKeepsTheLastErrorAfterASuccessAndRunsTheDeliveryCallback) {
  srv_->Script("POST", "/v1/ingest", Answer{503, {}, "busy"});
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  Forwarder f(client_.get(), dir_.string(), Opts());
  std::atomic<int> delivered{0};
  f.SetOnDeliverySuccess([&] { delivered++; });
  {
    const HealthSnapshot h = f.Health();
    EXPECT_EQ(h.last_push_ok, HealthTime{});
    EXPECT_EQ(h.last_push_err, "");
    EXPECT_EQ(h.hot.overflow_disk_bytes, 0);  // no spool yet
    EXPECT_EQ(h.hot.dropped.size(), 6u);
  }
  TovraEvent es = Ev("a", "TOOL_DECISION");
  es.source = "es";
  f.Enqueue(es);
  f.Enqueue(Ev("b"));
  f.Enqueue(Ev("c"));
  f.Start();
  EXPECT_EQ(f.FlushWithin(10s).first, 0u);
  f.Stop();
  const HealthSnapshot h = f.Health();
  EXPECT_EQ(h.enqueued, 3);
  EXPECT_EQ(h.hot.enqueued, 1);
  EXPECT_EQ(h.bulk.enqueued, 2);
  EXPECT_EQ(h.pushed, 3);
  EXPECT_GE(h.push_errors, 1);
  EXPECT_NE(h.last_push_ok, HealthTime{});
  EXPECT_NE(h.last_push_err.find("503"), std::string::npos) << h.last_push_err;
  EXPECT_NE(h.last_push_err_at, HealthTime{});
  EXPECT_GE(delivered.load(), 1);
  EXPECT_EQ(h.confidence_band.enqueued.at("none").hot.es, 1);
  EXPECT_EQ(h.confidence_band.enqueued.at("none").bulk.other, 2);
  EXPECT_EQ(h.dropped_total, 0);
}

TEST_F(ForwarderTest, HealthCountsUnreadSpoolBytes) {
  const std::string line = *EncodeTovraEvent(Ev("old")) + "\n";
  testutil::WriteFile(dir_ / "forwarder-bulk-overflow.jsonl", line);
  Forwarder f(client_.get(), dir_.string(), Opts());
  const HealthSnapshot h = f.Health();
  EXPECT_EQ(h.bulk.overflow_disk_bytes, static_cast<std::int64_t>(line.size()));
  EXPECT_EQ(h.bulk.overflow_bytes, static_cast<std::int64_t>(line.size()));
  EXPECT_EQ(h.overflow_bytes, static_cast<std::int64_t>(line.size()));
  EXPECT_EQ(h.hot.overflow_disk_bytes, 0);
}

TEST_F(ForwarderTest, RecentEventsTakeTheHotLaneFirst) {
  Forwarder f(client_.get(), dir_.string(), Opts());
  for (const char* id : {"b1", "b2", "b3"}) f.Enqueue(Ev(id));
  for (const char* id : {"h1", "h2"}) f.Enqueue(Ev(id, "TOOL_DECISION"));
  auto ids = [](const std::vector<TovraEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.event_id);
    return out;
  };
  EXPECT_EQ(ids(f.RecentEvents(1)), (std::vector<std::string>{"h2"}));
  EXPECT_EQ(ids(f.RecentEvents(4)), (std::vector<std::string>{"h1", "h2", "b2", "b3"}));
  EXPECT_EQ(f.RecentEvents(10).size(), 5u);
  f.Stop();  // never started: spooled
}

TEST_F(ForwarderTest, AnOfflineRingHoldsAFailedBatchAndGoesFirstNextTime) {
  srv_->Script("POST", "/v1/ingest", Answer{503, {}, ""});
  auto ring = buffer::Ring::Create(1);
  ASSERT_TRUE(ring);
  std::shared_ptr<buffer::Ring> r = std::move(*ring);
  Forwarder f(client_.get(), dir_.string(), Opts());
  f.SetOfflineBuffer(r);
  f.Enqueue(Ev("x1"));
  f.Enqueue(Ev("x2"));
  f.Start();
  for (int i = 0; i < 500 && r->Len() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r->Len(), 1u);  // capacity 1: x1 was evicted
  bool evicted = false;
  for (const auto& rc : counter_->DroppedByReason()) evicted |= rc.reason == "ring_evicted";
  EXPECT_TRUE(evicted);
  EXPECT_EQ(Spooled("bulk"), "");
  srv_->ClearScript();
  srv_->ClearRequests();
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  f.Enqueue(Ev("y"));
  for (int i = 0; i < 500 && Received().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  f.Stop();
  EXPECT_EQ(Received(), (std::vector<std::string>{"x2", "y"}));
}

// Large batches are cut and encoded ahead while the one before is pushed;
// at a stop, a batch prepared so is spooled with the rest, none lost.
TEST_F(ForwarderTest, BatchesPreparedAheadAreNeverLostAtAStop) {
  srv_->Script("POST", "/v1/ingest", Answer{503, {}, ""});
  ForwarderOptions o = Opts();
  o.bulk = LaneConfig{20000, 1s, 200};
  Forwarder f(client_.get(), dir_.string(), o);
  for (int i = 0; i < 1000; ++i) f.Enqueue(Ev("p" + std::to_string(i)));
  f.Start();
  for (int i = 0; i < 500 && Spooled("bulk").empty(); ++i) std::this_thread::sleep_for(5ms);
  f.Stop();
  const HealthSnapshot h = f.Health();
  EXPECT_EQ(h.pushed, 0);
  EXPECT_EQ(h.dropped_total, 0);
  EXPECT_EQ(h.buffer_len, 0);
  EXPECT_EQ(h.in_flight, 0);
  const std::string spool = Spooled("bulk");
  for (int i = 0; i < 1000; ++i) {
    EXPECT_NE(spool.find("\"event_id\":\"p" + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

TEST_F(ForwarderTest, DuplicatesWithoutAnIDAreKeyedByActionAgentAndTime) {
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  Forwarder f(client_.get(), dir_.string(), Opts());
  TovraEvent a = Ev("");
  a.agent_id = "agent-1";
  TovraEvent other_agent = a;
  other_agent.agent_id = "agent-2";
  f.Enqueue(a);
  f.Enqueue(a);
  f.Enqueue(other_agent);
  f.Enqueue(Ev("x"));
  f.Enqueue(Ev("x"));
  f.Start();
  EXPECT_EQ(f.FlushWithin(10s).first, 0u);
  f.Stop();
  EXPECT_EQ(f.Stats(false).deduped, 2u);
  EXPECT_EQ(f.Stats(false).pushed, 3u);
}

TEST_F(ForwarderTest, EnqueueFromManyThreadsWhileBothLanesFlushLosesNothing) {
  srv_->Script("POST", "/v1/ingest", Answer{200, {}, ""});
  ForwarderOptions o = Opts();
  o.hot = LaneConfig{5000, 5ms, 256};
  o.bulk = LaneConfig{20000, 5ms, 300};
  Forwarder f(client_.get(), dir_.string(), o);
  f.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 500; ++i) {
        f.Enqueue(Ev(fmt::format("t{}-{}", t, i), i % 3 == 0 ? "TOOL_DECISION" : "FILE_READ"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.FlushWithin(20s).first, 0u);
  f.Stop();
  auto ids = Received();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(f.Health().pushed, 2000);
}

}  // namespace
}  // namespace tovra::cloud
