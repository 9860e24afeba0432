// The process scanner's pass and the session lookups on its facts.
//
// Scan: 2,000 sleeping children of this benchmark, with the process scope
// set to this process (so only its own children are classified). A cold
// pass (a new lister: every stat record read, every child's command line
// and executable read and classified) and a steady rescan (one stat record
// a process, the classification kept per incarnation) beside the peer, the
// procps "ps -e -o pid,ppid,lstart,args" of the same machine, run to
// /dev/null in the same run. Goals: the cold pass within 1x of ps, the
// steady rescan within 0.25x.
//
// Lookups: SessionByPID of a root and of an enrolled child among 1,000
// sessions (each with 20 children), beside a bare std::unordered_map lookup
// of the same pids; goal under 5 us at the median. Recorded beside them: the
// one-hop walk of a shell anchor (a real child shell of a tracked real root,
// found through its verified creator) and one ReadProcessStat.
//
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include "bench/sleepers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/process_scope.h"
#include "internal/platform/process_stat.h"
#include "internal/procscan/lister.h"
#include "internal/procscan/process_facts.h"
#include "internal/unisession/process_queries.h"
#include "internal/unisession/tracker.h"


namespace {

using namespace std::chrono_literals;
using tovra::unisession::AgentInfo;
using tovra::unisession::Session;
using tovra::unisession::Tracker;

constexpr int kSleepers = 2000;


// Children of this benchmark, ended and reaped when it exits.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
};

Children& Sleepers() {
  static Children* c = [] {
    ::setenv(tovra::platform::kProcessScopeEnv, std::to_string(::getpid()).c_str(), 1);
    auto* out = new Children;
    out->pids = tovra::bench::SpawnSleepers(kSleepers);
    std::atexit([] { delete c; });
    return out;
  }();
  return *c;
}

void BM_ColdScan(benchmark::State& state) {
  Sleepers();
  std::size_t seen = 0;
  for (auto _ : state) {
    tovra::procscan::ProcessLister lister;
    auto listing = lister.List(::getpid());
    seen = listing.all.size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["processes"] = static_cast<double>(seen);
}

void BM_SteadyRescan(benchmark::State& state) {
  Sleepers();
  tovra::procscan::ProcessLister lister;
  (void)lister.List(::getpid());
  std::size_t seen = 0;
  for (auto _ : state) {
    auto listing = lister.List(::getpid());
    seen = listing.all.size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["processes"] = static_cast<double>(seen);
}

void BM_PsPeer(benchmark::State& state) {
  Sleepers();
  for (auto _ : state) {
    const pid_t p = tovra::bench::QuietSpawn({"/usr/bin/ps", "-e", "-o", "pid,ppid,lstart,args"});
    int status = 0;
    ::waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ps failed");
  }
  state.counters["processes"] = static_cast<double>(kSleepers);
}

// Every process is alive and answers at once.
class BenchInspector final : public tovra::unisession::Inspector {
 public:
  bool Alive(std::int64_t) override { return true; }
  std::optional<tovra::unisession::CommandLine> ReadCommandLine(std::int64_t) override { return std::nullopt; }
  std::optional<std::uint64_t> Identity(std::int64_t pid) override { return static_cast<std::uint64_t>(pid); }
  std::int64_t ParentPID(std::int64_t) override { return 0; }
  // Each root's start as Bootstrap is handed it below.
  std::optional<std::int64_t> StartUnixMicro(std::int64_t pid) override { return 1'000'000 + (pid - 100000) / 21; }
  std::optional<std::uint32_t> UID(std::int64_t) override { return 1000; }
  std::string WorkingDir(std::int64_t, std::chrono::nanoseconds) override { return "/home/dev/project"; }
  std::optional<std::uint32_t> FileOwner(int) override { return std::nullopt; }
  std::optional<std::uint32_t> PathOwner(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> Creator(std::int64_t) override { return std::nullopt; }
};

constexpr int kRoots = 1000;
constexpr int kChildrenPerRoot = 20;
constexpr std::int64_t kFirstRoot = 100000;
std::int64_t RootPID(int r) { return kFirstRoot + r * (kChildrenPerRoot + 1); }

struct Sessions {
  std::shared_ptr<Tracker> tracker;
  std::unordered_map<std::int64_t, Session> floor;
};

Sessions& World() {
  static Sessions* w = [] {
    auto* s = new Sessions;
    s->tracker = std::make_shared<Tracker>(std::vector<tovra::unisession::Option>{
        tovra::unisession::WithInspector(std::make_shared<BenchInspector>()), tovra::unisession::WithoutReaper(),
        tovra::unisession::WithLifecycleCallback([](const Session&, std::string_view) {}),
        tovra::unisession::WithSelfPID(2), tovra::unisession::WithHomesRoot("/nonexistent-tovra-bench-homes")});
    std::vector<AgentInfo> roots;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (int r = 0; r < kRoots; ++r) {
      AgentInfo a;
      a.pid = RootPID(r);
      a.ppid = 1;
      a.platform = "claude-code";
      a.start_time_us = 1'000'000 + r;
      a.started_at = tovra::unisession::TimePoint(std::chrono::microseconds(a.start_time_us));
      roots.push_back(a);
      for (int c = 1; c <= kChildrenPerRoot; ++c) pairs.emplace_back(a.pid + c, a.pid);
    }
    s->tracker->Bootstrap(roots);
    s->tracker->EnrollDescendants(pairs);
    for (const Session& live : s->tracker->ActiveSessions()) {
      s->floor[live.root_pid] = live;
      for (int c = 1; c <= kChildrenPerRoot; ++c) s->floor[live.root_pid + c] = live;
    }
    return s;
  }();
  return *w;
}

// arg 0: a root; arg 1: an enrolled child.
void BM_SessionByPID(benchmark::State& state) {
  Sessions& w = World();
  const std::int64_t off = state.range(0);
  int i = 0;
  for (auto _ : state) {
    std::optional<Session> s = w.tracker->SessionByPID(RootPID(i) + off);
    benchmark::DoNotOptimize(s);
    i = (i + 1) % kRoots;
  }
  if (!w.tracker->SessionByPID(RootPID(0) + off)) state.SkipWithError("no session");
}

void BM_FloorUnorderedMap(benchmark::State& state) {
  Sessions& w = World();
  const std::int64_t off = state.range(0);
  int i = 0;
  for (auto _ : state) {
    auto it = w.floor.find(RootPID(i) + off);
    std::optional<Session> s;
    if (it != w.floor.end()) s = it->second;
    benchmark::DoNotOptimize(s);
    i = (i + 1) % kRoots;
  }
}

// A fake agent (a shell named claude) tracked as a root, and its child shell.
struct Anchor {
  Children procs;
  std::shared_ptr<Tracker> tracker;
  pid_t shell = -1;
  std::string dir;
};

Anchor& ShellAnchor() {
  static Anchor* a = [] {
    Sleepers();  // sets the scope
    auto* out = new Anchor;
    char tmpl[] = "/tmp/tovra-procscan-bench-XXXXXX";
    out->dir = ::mkdtemp(tmpl);
    const std::string claude = out->dir + "/claude";
    std::filesystem::copy_file("/bin/sh", claude);
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    const pid_t root = tovra::bench::QuietSpawn({claude, "-c", "/bin/sh -c 'sleep 3600; :'; :"});
    out->procs.pids.push_back(root);
    std::atexit([] {
      // The shell and its sleeper first: they are no children to reap.
      for (std::int64_t c : tovra::procscan::ProcessDescendants(a->procs.pids.front())) ::kill(static_cast<pid_t>(c), SIGKILL);
      std::error_code ec;
      std::filesystem::remove_all(a->dir, ec);
      delete a;
    });
    for (int i = 0; i < 2000 && out->shell <= 0; ++i) {
      for (std::int64_t c : tovra::procscan::ProcessDescendants(root)) {
        auto cmd = tovra::procscan::ReadProcessCommand(c);
        if (tovra::procscan::ProcessParentPID(c) == root && cmd && cmd->exe != claude) out->shell = c;
      }
      std::this_thread::sleep_for(1ms);
    }
    out->tracker = std::make_shared<Tracker>(std::vector<tovra::unisession::Option>{
        tovra::unisession::WithoutReaper(), tovra::unisession::WithHomesRoot(out->dir + "/homes"),
        tovra::unisession::WithLifecycleCallback([](const Session&, std::string_view) {})});
    auto start = tovra::procscan::ProcessStartTime(root);
    if (start) {
      out->tracker->EnsureRoot(
          root, std::chrono::duration_cast<std::chrono::microseconds>(start->time_since_epoch()).count());
    }
    return out;
  }();
  return *a;
}

void BM_ShellAnchorOneHopWalk(benchmark::State& state) {
  Anchor& a = ShellAnchor();
  auto [s, conf] = a.tracker->SessionByPIDWithConfidence(a.shell);
  if (!s || conf != tovra::unisession::AttributionConfidence::kWalked) {
    state.SkipWithError("the shell does not walk to its root");
    return;
  }
  for (auto _ : state) {
    std::optional<Session> found = a.tracker->SessionByPID(a.shell);
    benchmark::DoNotOptimize(found);
  }
}

void BM_ReadProcessStat(benchmark::State& state) {
  Anchor& a = ShellAnchor();
  for (auto _ : state) {
    auto st = tovra::platform::ReadProcessStat(a.shell);
    benchmark::DoNotOptimize(st);
  }
}

BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SteadyRescan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PsPeer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SessionByPID)->Arg(0)->Arg(7);
BENCHMARK(BM_FloorUnorderedMap)->Arg(0)->Arg(7);
BENCHMARK(BM_ShellAnchorOneHopWalk);
BENCHMARK(BM_ReadProcessStat);

}  // namespace

BENCHMARK_MAIN();
