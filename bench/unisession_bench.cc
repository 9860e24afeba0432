// SessionByPID lies on the path of every hook frame, proxy request and
// endpoint event: 1,000 live sessions with 20,000 mapped children (a fake
// inspector), 16 reader threads while a writer (an endpoint event every
// 100 µs) and the reaper (a pass every 10 ms) run. The floor is a bare
// std::shared_mutex over one std::unordered_map from every pid straight to
// its session, read with the same copy, in the same run and under the same
// background load. Latency is timed per batch of 64 lookups; p50 and p99
// are of the per-lookup time of those batches, per thread, averaged.
//
// The goal: the tracker within 2x of the floor at p50 and at p99.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/unisession/process_queries.h"
#include "internal/unisession/tracker.h"

namespace {

using namespace std::chrono_literals;
using tovra::unisession::AgentInfo;
using tovra::unisession::DetachedCopy;
using tovra::unisession::ESEvent;
using tovra::unisession::Session;
using tovra::unisession::Tracker;

constexpr int kRoots = 1000;
constexpr int kChildrenPerRoot = 20;
constexpr int kBatch = 64;
constexpr std::int64_t kFirstRoot = 100000;

// Every process is alive and answers at once; nothing takes a lock.
class BenchInspector final : public tovra::unisession::Inspector {
 public:
  bool Alive(std::int64_t) override { return true; }
  std::optional<tovra::unisession::CommandLine> ReadCommandLine(std::int64_t) override { return std::nullopt; }
  std::optional<std::uint64_t> Identity(std::int64_t pid) override { return static_cast<std::uint64_t>(pid); }
  std::int64_t ParentPID(std::int64_t) override { return 0; }
  std::optional<std::int64_t> StartUnixMicro(std::int64_t) override { return std::nullopt; }
  std::optional<std::uint32_t> UID(std::int64_t) override { return 1000; }
  std::string WorkingDir(std::int64_t, std::chrono::nanoseconds) override { return "/home/dev/project"; }
  std::optional<std::uint32_t> FileOwner(int) override { return std::nullopt; }
  std::optional<std::uint32_t> PathOwner(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> Creator(std::int64_t) override { return std::nullopt; }
};

std::int64_t RootPID(int r) { return kFirstRoot + r * (kChildrenPerRoot + 1); }

struct World {
  std::shared_ptr<Tracker> tracker;
  // The floor: every pid straight to a session value.
  std::shared_mutex floor_mu;
  std::unordered_map<std::int64_t, Session> floor;
  std::vector<std::int64_t> pids;  // every root and child
  std::vector<std::int64_t> roots;
  std::atomic<bool> stop{false};
  std::jthread writer;
  std::jthread reaper;

  World() {
    tracker = std::make_shared<Tracker>(std::vector<tovra::unisession::Option>{
        tovra::unisession::WithInspector(std::make_shared<BenchInspector>()), tovra::unisession::WithoutReaper(),
        tovra::unisession::WithLifecycleCallback([](const Session&, std::string_view) {}),
        tovra::unisession::WithSelfPID(1), tovra::unisession::WithHomesRoot("/nonexistent-tovra-bench-homes")});
    std::vector<AgentInfo> agents;
    std::vector<std::pair<std::int64_t, std::int64_t>> table;
    for (int r = 0; r < kRoots; ++r) {
      AgentInfo a;
      a.pid = RootPID(r);
      a.ppid = 1;
      a.platform = r % 2 ? "claude-code" : "codex";
      a.start_time_us = 1'700'000'000'000'000 + r;
      a.started_at = tovra::unisession::TimePoint(std::chrono::microseconds(a.start_time_us));
      a.signing_id = "com.example.agent";
      agents.push_back(a);
      this->roots.push_back(a.pid);
      table.emplace_back(a.pid, 1);
      pids.push_back(a.pid);
      for (int c = 1; c <= kChildrenPerRoot; ++c) {
        table.emplace_back(a.pid + c, a.pid);
        pids.push_back(a.pid + c);
      }
    }
    // HOME has no session files; the bootstrap only reads the fake facts.
    tracker->Bootstrap(agents);
    auto [enrolled, evicted] = tracker->EnrollDescendants(table);
    (void)evicted;
    if (enrolled != kRoots * kChildrenPerRoot) std::abort();
    tracker->ReapOnce();  // learns the working directories
    for (std::int64_t pid : pids) floor[pid] = DetachedCopy(*tracker->SessionByPID(pid));

    writer = std::jthread([this](std::stop_token st) {
      std::mt19937_64 rng(7);
      while (!st.stop_requested()) {
        const std::int64_t pid = pids[rng() % pids.size()];
        tracker->HandleESEvent(ESEvent{.type = "write", .pid = pid, .coalesced_writes = 1});
        {
          std::unique_lock lock(floor_mu);
          floor[pid].action_count++;
        }
        std::this_thread::sleep_for(100us);
      }
    });
    reaper = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        tracker->ReapOnce();
        {
          std::unique_lock lock(floor_mu);
          // As the tracker's reaper: one visit per live session.
          std::int64_t n = 0;
          for (std::int64_t root : roots) n += floor[root].action_count;
          benchmark::DoNotOptimize(n);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
};

World& TheWorld() {
  static World* w = new World();  // lives for the process; its threads run throughout
  return *w;
}

template <class Lookup>
void RunLookups(benchmark::State& state, Lookup&& lookup) {
  World& w = TheWorld();
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
  std::vector<std::int64_t> order(4096);
  for (auto& p : order) p = w.pids[rng() % w.pids.size()];
  std::vector<double> per_lookup_ns;
  per_lookup_ns.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) {
      auto s = lookup(order[i++ & (order.size() - 1)]);
      benchmark::DoNotOptimize(s);
    }
    const auto t1 = std::chrono::steady_clock::now();
    per_lookup_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  if (per_lookup_ns.empty()) return;
  std::sort(per_lookup_ns.begin(), per_lookup_ns.end());
  auto at = [&](double q) { return per_lookup_ns[static_cast<std::size_t>(q * (per_lookup_ns.size() - 1))]; };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_TrackerSessionByPID(benchmark::State& state) {
  RunLookups(state, [](std::int64_t pid) { return TheWorld().tracker->SessionByPID(pid); });
}

void BM_FloorSharedMutexMap(benchmark::State& state) {
  RunLookups(state, [](std::int64_t pid) -> std::optional<Session> {
    World& w = TheWorld();
    std::shared_lock lock(w.floor_mu);
    auto it = w.floor.find(pid);
    if (it == w.floor.end()) return std::nullopt;
    return DetachedCopy(it->second);
  });
}

BENCHMARK(BM_FloorSharedMutexMap)->Threads(16)->UseRealTime();
BENCHMARK(BM_TrackerSessionByPID)->Threads(16)->UseRealTime();
BENCHMARK(BM_FloorSharedMutexMap)->Threads(1)->UseRealTime();
BENCHMARK(BM_TrackerSessionByPID)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
