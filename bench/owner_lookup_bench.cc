// The socket-owner lookup of one loopback connection.
//
// A child of this benchmark (a fork) holds a TCP connection to a listener of
// the benchmark, among 2,000 sleeping children, with the process scope set
// to this process (so only its own children are read). BM_OwnerPIDByPort:
// OwnerPIDByPort of the accepted connection's remote end, which must name
// the child: one sock_diag request for the exact four-tuple, then the
// descriptor tables of the socket owner's processes in the scope. Beside it,
// in the same run, the peer: "ss -tnpH" of iproute2 filtered to that one
// connection (it names the process holding it), run to /dev/null. Goal: our
// median at most the peer's.
//
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include "bench/sleepers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/pidlookup/pidlookup.h"
#include "internal/platform/process_scope.h"
#include "internal/procscan/process_facts.h"


namespace {

using namespace std::chrono_literals;

constexpr int kSleepers = 2000;


std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// The sleepers, the holding child and the accepted connection; ended and
// reaped when the benchmark exits.
struct World {
  std::vector<pid_t> sleepers;
  pid_t holder = -1;
  int go = -1;
  int listener = -1, accepted = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  ~World() {
    ::close(go);
    for (pid_t p : sleepers) ::kill(p, SIGKILL);
    for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);
    if (holder > 0) ::waitpid(holder, nullptr, 0);
  }
};

World& TheWorld() {
  static World* w = [] {
    ::setenv(tovra::platform::kProcessScopeEnv, std::to_string(::getpid()).c_str(), 1);
    auto* out = new World;
    out->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(out->listener, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(out->listener, 4);
    ::getsockname(out->listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) std::abort();
    out->holder = ::fork();
    if (out->holder == 0) {
      ::close(go[1]);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(go[0]);
    out->go = go[1];
    out->accepted = ::accept4(out->listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in peer{}, self{};
    len = sizeof peer;
    ::getpeername(out->accepted, reinterpret_cast<sockaddr*>(&peer), &len);
    len = sizeof self;
    ::getsockname(out->accepted, reinterpret_cast<sockaddr*>(&self), &len);
    out->remote_ip = Text(peer);
    out->remote_port = ntohs(peer.sin_port);
    out->local_ip = Text(self);
    out->local_port = ntohs(self.sin_port);
    out->sleepers = tovra::bench::SpawnSleepers(kSleepers);
    std::atexit([] { delete w; });
    return out;
  }();
  return *w;
}

void BM_OwnerPIDByPort(benchmark::State& state) {
  World& w = TheWorld();
  const auto lookup = tovra::pidlookup::Lookup::New(::getpid());
  const tovra::pidlookup::Endpoint local{tovra::netaddr::ParseAddr(w.local_ip), w.local_port};
  for (auto _ : state) {
    auto pid = lookup.OwnerPIDByPort(w.remote_ip, w.remote_port, local);
    if (!pid || *pid != w.holder) {
      state.SkipWithError(pid ? "the owner is not the holding child" : pid.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(pid);
  }
  state.counters["processes"] = static_cast<double>(w.sleepers.size() + 1);
}

void BM_SsPeer(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<std::string> argv = {"/usr/bin/ss",
                                         "-tnpH",
                                         "src",
                                         w.remote_ip + ":" + std::to_string(w.remote_port),
                                         "dst",
                                         w.local_ip + ":" + std::to_string(w.local_port)};
  for (auto _ : state) {
    const pid_t p = tovra::bench::QuietSpawn(argv);
    int status = 0;
    ::waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ss failed");
      break;
    }
  }
  state.counters["processes"] = static_cast<double>(w.sleepers.size() + 1);
}

BENCHMARK(BM_OwnerPIDByPort)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_SsPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

}  // namespace

BENCHMARK_MAIN();
