// The running hook listener under load: 32 concurrent clients, each dialling
// the socket, sending one event frame and reading the verdict, as tovra-hook
// does for every tool call, for a fixed time. Reports frames per second and
// the daemon side's p50/p99 (accept to booked outcome).
//
// The clients run as 32 threads of a separate process that is not a
// descendant of the daemon (it is double-forked before the listener starts),
// as an agent's hook processes are: the daemon reads the peer's process chain
// for every connection, and its own process must not be in that chain.
//
// Figures (RelWithDebInfo, 15 cores shared with other builds; "load" is the
// one-minute load average when the run started). The goal is 20,000 frames/s
// with a daemon-side p99 under 1 ms.
//   before (stat+status+cmdline and /proc/stat per read, 4 accept loops):
//     load 5.2:  13,810 fps, p50 299 us, p99 2.17 ms
//     load 5.2:   7,130 fps, p50 334 us, p99 8.35 ms
//     load 5.2:   7,860 fps, p50 386 us, p99 8.21 ms
//   stat-only peer chain, no session listing for root:
//     load 9.3:  18,120 fps, p50 169 us, p99 1.98 ms
//     load 9.3:  16,510 fps, p50 173 us, p99 2.33 ms
//   plus lock-free slots, the peer's accept-time record reused, 2 loops:
//     load 6.4 (1 loop):  17,490 fps, p50 156 us, p99 1.18 ms
//     load 6.8 (2 loops): 17,870 fps, p50 159 us, p99 1.07 ms
//     load 6.8 (2 loops): 17,760 fps, p50 163 us, p99 1.02 ms
//     load 10.1: 16,620 fps, p50 143 us, p99 1.81 ms
//     load 11.9: 15,880 fps, p50 155 us, p99 2.08 ms
//     load 14.3: 12,720 fps, p50 184 us, p99 2.89 ms
// The daemon spent ~190 us of CPU per connection (from ~235 us), most of it
// in the kernel. Measured with daemon_cpu_us_per_conn (getrusage of this
// process over the run, divided by the routed connections), Release:
//   before (2 accept loops handing each connection to a slot's thread):
//     load 11.2: 18,420 fps, p50 142 us, p99 1.05 ms, 197 us CPU per conn
//     load 11.2: 18,290 fps, p50 141 us, p99 1.07 ms, 197 us CPU per conn
//   each slot accepting for itself (exclusive epoll waits), blocking reads
//   under SO_RCVTIMEO with a read buffer, one send per verdict, main-thread
//   stat records, SHA-1 fetched once, no session read for root:
//     load 9.7:  55,170 fps, p50 172 us, p99 1.76 ms, 142 us CPU per conn
//     load 3.1:  55,970 fps, p50 137 us, p99 1.81 ms, 140 us CPU per conn
//   plus the drain woken per batch, the event moved (not copied) into its
//   envelope, and latencies recorded without a lock:
//     flat out, load 9.3:   44,290 fps, p50 62 us, p99 2.69 ms, 105 us CPU
//     flat out, load 12.1:  40,680 fps, p50 65 us, p99 3.10 ms, 113 us CPU
//     flat out, load 16.9:  43,800 fps, p50 63 us, p99 2.81 ms, 106 us CPU
//     24,000/s offered, load 9.3:  23,970 fps, p50 90 us, p99 1.18 ms, 138 us CPU
//     24,000/s offered, load 12.1: 23,940 fps, p50 95 us, p99 1.34 ms, 142 us CPU
//     24,000/s offered, load 16.9: 23,960 fps, p50 88 us, p99 0.81 ms, 135 us CPU
// Flat out, the clients and the daemon together ask for more CPU than the
// shared machine has, and the tail is run-queue delay (the wait for the
// frame after accept and the work after it share it about equally). The
// paced run (Arg 24000: each client dials on a fixed schedule) shows the
// latency at the goal's rate; its CPU per connection is higher because
// fewer connections share each wake-up.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/listener.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

namespace {

using namespace tovra;

constexpr int kClients = 32;
constexpr auto kRunFor = std::chrono::seconds(3);

struct ClientTotals {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};

// The client process: waits for the go byte, then hammers the socket, or,
// with an offered rate (frames per second over all clients), dials on a fixed
// schedule.
[[noreturn]] void RunClients(const std::string& sock, int go_fd, int res_fd, std::int64_t offered) {
  char go = 0;
  if (::read(go_fd, &go, 1) != 1) ::_exit(1);
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  std::atomic<std::int64_t> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      const std::string body = fmt::format(
          R"({{"v":"1","platform":"claude-code","session_id":"bench","parent_pid":{},"self_pid":{},"ts":"2024-05-01T12:00:00Z","tool_name":"Bash","tool_input":{{"command":"ls -la"}},"decision":"","phase":"pre","tool_use_id":"toolu_1"}})",
          ::getpid(), ::getpid());
      const std::string frame = hookwire::FrameHeader(body.size()) + body;
      const auto every = offered > 0 ? std::chrono::nanoseconds(1'000'000'000LL * kClients / offered)
                                     : std::chrono::nanoseconds::zero();
      auto next = std::chrono::steady_clock::now() + every * t / kClients;
      while (std::chrono::steady_clock::now() < until) {
        if (offered > 0) {
          std::this_thread::sleep_until(next);
          next += every;
        }
        auto c = hookpipe::Dial(sock, std::chrono::seconds(2));
        if (!c) {
          failed.fetch_add(1);
          continue;
        }
        (void)(*c)->Write(std::span<const char>(frame.data(), frame.size()));
        (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        hookwire::VerdictRead r = hookwire::ReadVerdict(**c);
        (r.err ? failed : ok).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  ClientTotals totals{ok.load(), failed.load()};
  (void)!::write(res_fd, &totals, sizeof totals);
  ::_exit(0);
}

void BM_HookListener32Clients(benchmark::State& state) {
  char tmpl[] = "/tmp/hook_listener_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("ProgramData", dir.c_str(), 1);
  const std::string sock = dir + "/run/hook.sock";

  int go[2], res[2];
  if (::pipe(go) != 0 || ::pipe(res) != 0) std::abort();
  const pid_t a = ::fork();
  if (a == 0) {
    if (::fork() == 0) {
      ::close(go[1]);
      ::close(res[0]);
      RunClients(sock, go[0], res[1], state.range(0));
    }
    ::_exit(0);
  }
  ::waitpid(a, nullptr, 0);
  ::close(go[0]);
  ::close(res[1]);

  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
  drops::SetDefault(counter);
  hooklistener::DropReasons();
  hooklog::SetSinkForTesting([](std::string_view) {});
  hooklistener::Intake in;
  in.intent_ch = std::make_shared<hooklistener::IntentChannel>(hooklistener::kIntentChannelCapacity);
  // Filled without a lock, so that measuring adds no contention of its own
  // between the handlers.
  constexpr std::size_t kMaxSamples = 1 << 22;
  std::vector<std::int64_t> handled_ns(kMaxSamples);
  std::atomic<std::size_t> n_handled{0};
  in.observe_handled = [&](std::chrono::nanoseconds d) {
    const std::size_t i = n_handled.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) handled_ns[i] = d.count();
  };
  // Stands in for the recording drain.
  task::Context lane = task::WithCancel(task::Background());
  std::jthread drain([&](std::stop_token st) {
    while (in.intent_ch->Receive(st)) {
    }
  });
  hooklistener::Listener l(in);
  if (!l.Start(lane, sock)) std::abort();

  ClientTotals totals;
  std::chrono::nanoseconds elapsed{};
  // The daemon's CPU (user + system, every thread of this process; the
  // clients are another process) over the run.
  auto cpu_us = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  };
  double cpu_start = 0, cpu_end = 0;
  double usr_start = 0, usr_end = 0;
  auto usr_us = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec;
  };
  for (auto _ : state) {
    cpu_start = cpu_us();
    usr_start = usr_us();
    const auto t0 = std::chrono::steady_clock::now();
    (void)!::write(go[1], "g", 1);
    if (::read(res[0], &totals, sizeof totals) != sizeof totals) std::abort();
    elapsed = std::chrono::steady_clock::now() - t0;
    cpu_end = cpu_us();
    usr_end = usr_us();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  lane.Cancel();
  l.Wait();
  drain.request_stop();

  handled_ns.resize(std::min(n_handled.load(), kMaxSamples));
  std::sort(handled_ns.begin(), handled_ns.end());
  auto pct = [&](double p) {
    return handled_ns.empty() ? 0.0
                              : static_cast<double>(handled_ns[static_cast<std::size_t>(p * (handled_ns.size() - 1))]) / 1e3;
  };
  state.counters["frames_per_second"] = static_cast<double>(totals.ok) / std::chrono::duration<double>(elapsed).count();
  state.counters["daemon_p50_us"] = pct(0.50);
  state.counters["daemon_p99_us"] = pct(0.99);
  state.counters["daemon_p90_us"] = pct(0.90);
  state.counters["daemon_p95_us"] = pct(0.95);
  state.counters["daemon_p999_us"] = pct(0.999);
  state.counters["client_failures"] = static_cast<double>(totals.failed);
  const double routed = static_cast<double>(l.Snapshot().routed);
  state.counters["routed"] = routed;
  state.counters["daemon_cpu_us_per_conn"] = routed > 0 ? (cpu_end - cpu_start) / routed : 0.0;
  state.counters["daemon_user_us_per_conn"] = routed > 0 ? (usr_end - usr_start) / routed : 0.0;
  hooklog::SetSinkForTesting(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HookListener32Clients)->Arg(0)->Arg(24000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
