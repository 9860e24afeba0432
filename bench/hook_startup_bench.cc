// Start-to-exit time of the hook program as a whole process, beside
// /bin/true started the same way: a Claude Code PreToolUse payload on stdin,
// against a listening test daemon and with no daemon at all.
//
// Figures (RelWithDebInfo, 15 cores, load average 14 to 20 from parallel
// builds; medians of 5 and 9 repetitions of posix_spawn + stdin + waitpid):
//   /bin/true                      2086 us, 2190 us
//   tovra-hook against the daemon  5484 us, 4754 us   (2.2x to 2.6x /bin/true)
//   tovra-hook, no daemon          3761 us, 3437 us   (spool row written)
// The dynamic loader takes ~0.2 ms of that (1832 relocations); `tovra-hook -h`
// runs faster than /bin/true in the same load, so most of the gap is the
// exchange itself and the machine's noise. Re-measure on a quiet machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace {

std::string Payload() {
  std::ifstream f(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs one process with the payload on stdin and its output discarded.
void RunOnce(const std::vector<std::string>& argv_s, const std::string& payload) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  std::vector<std::string> copy = argv_s;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(null);
  (void)!::write(in[1], payload.data(), payload.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct Daemon {
  std::unique_ptr<tovra::hookpipe::Listener> listener;
  std::thread thread;
  explicit Daemon(const std::string& path) {
    listener = std::move(*tovra::hookpipe::Listener::Listen(path));
    thread = std::thread([this] {
      const std::string v = R"({"version":1,"mode":"enforce","decision":"allow"})";
      while (true) {
        auto c = listener->Accept();
        if (!c) return;
        (void)tovra::hookwire::ReadFrame(**c);
        (void)(*c)->Write(std::span<const char>(tovra::hookwire::FrameHeader(v.size())));
        (void)(*c)->Write(std::span<const char>(v));
      }
    });
  }
  ~Daemon() {
    (void)listener->Close();
    thread.join();
  }
};

std::string TempDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/hookbench.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    ::setenv("TOVRA_HOOK_UNEVALUATED_DIR", d, 1);
    return std::string(d);
  }();
  return dir;
}

void BM_BinTrue(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) RunOnce({"/bin/true"}, payload);
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HookAgainstDaemon(benchmark::State& state) {
  const std::string payload = Payload();
  const std::string sock = TempDir() + "/hook.sock";
  Daemon daemon(sock);
  for (auto _ : state) RunOnce({TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock}, payload);
}
BENCHMARK(BM_HookAgainstDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HookNoDaemon(benchmark::State& state) {
  const std::string payload = Payload();
  const std::string sock = TempDir() + "/missing.sock";
  for (auto _ : state) RunOnce({TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock}, payload);
}
BENCHMARK(BM_HookNoDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // /bin/true exits without reading its stdin.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
