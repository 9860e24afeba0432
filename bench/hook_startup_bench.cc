// Start-to-exit time of the hook program as a whole process, started as an
// agent starts it: `sh -c 'exec tovra-hook --claude --enforce --socket S
// <payload'`, against `sh -c 'exec /bin/true <payload'` with the same
// payload file. The hook talks to the built daemon (local mode, built with
// the test build's pack key) holding a signed pack of 200 enforced rules,
// none of which matches. Each round runs both programs in a shuffled order
// (bench/hook_process.h RoundOrder); the ratio is of the two medians.
//
// Goal: the hook at most 1.35x /bin/true for Claude Code's captured
// PreToolUse sample (BM_HookVsShellTruePack200) and for the walker-heavy
// command of bench/walker_heavy.h (BM_HookVsShellTruePack200WalkerHeavy).
// Each reports "ratio", the goal as "goal_ratio", and "goal_met" (1 within
// the goal, 0 not); its label says the same.
//
// Beside them, without a goal of their own: /bin/true and the hook started
// directly (posix_spawn, the payload through a pipe) against a test daemon
// that answers at once, with no daemon, and against the built daemon without
// a pack; and the ship path (Gemini CLI's BeforeTool) beside the Claude Code
// path. Figures: bench/RESULTS.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/hook_process.h"
#include "bench/walker_heavy.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/paths/paths.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace {

using tovra::bench::Median;
using tovra::bench::MicrosOf;
using tovra::bench::RunOnce;

std::string Payload() {
  std::ifstream f(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The sample payload with the walker-heavy command.
std::string WalkerHeavyPayload() {
  const std::string quoted = tovra::bench::WalkerHeavyLineJSON();
  std::string payload = Payload();
  const std::string sample = "\"echo hello > out.txt\"";
  const auto at = payload.find(sample);
  if (at == std::string::npos) std::abort();
  return payload.replace(at, sample.size(), quoted);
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

std::string TempDir() { return tovra::bench::RunTempDir("hookbench"); }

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

// The walker-heavy payload against the test daemon, which answers at once,
// alternated with /bin/true: the hook's own part of that line without the
// built daemon's serving of the frame.
void BM_HookVsTrueTestDaemonWalkerHeavy(benchmark::State& state) {
  const std::string sock = TempDir() + "/hook-walker.sock";
  Daemon daemon(sock);
  const std::vector<std::string> hook{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock};
  (void)tovra::bench::AlternateMedians(state, {"/bin/true"}, hook, WalkerHeavyPayload(), "true_us", "hook_us");
}
BENCHMARK(BM_HookVsTrueTestDaemonWalkerHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_HookNoDaemon(benchmark::State& state) {
  const std::string payload = Payload();
  const std::string sock = TempDir() + "/missing.sock";
  for (auto _ : state) RunOnce({TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock}, payload);
}
BENCHMARK(BM_HookNoDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One daemon for every run of these benchmarks, stopped at exit.
tovra::bench::RealDaemon& SharedRealDaemon() {
  static tovra::bench::RealDaemon daemon(TempDir() + "/real", TOVRA_BINARY);
  return daemon;
}

// /bin/true and the hook against the running daemon, alternated in each
// iteration so that both meet the same load; the counters are the medians
// over all iterations and their ratio.
void HookVsTrueRealDaemon(benchmark::State& state, const std::string& payload) {
  tovra::bench::RealDaemon* daemon = &SharedRealDaemon();
  if (!daemon->Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::vector<std::string> hook{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon->socket};
  std::vector<double> t_hook =
      tovra::bench::AlternateMedians(state, {"/bin/true"}, hook, payload, "true_us", "hook_us").measured;
  std::sort(t_hook.begin(), t_hook.end());
  state.counters["hook_p90_us"] = t_hook.empty() ? 0 : t_hook[t_hook.size() * 9 / 10];
  state.counters["hook_max_us"] = t_hook.empty() ? 0 : t_hook.back();
}

void BM_HookVsTrueRealDaemon(benchmark::State& state) { HookVsTrueRealDaemon(state, Payload()); }
BENCHMARK(BM_HookVsTrueRealDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_HookVsTrueRealDaemonWalkerHeavy(benchmark::State& state) { HookVsTrueRealDaemon(state, WalkerHeavyPayload()); }
BENCHMARK(BM_HookVsTrueRealDaemonWalkerHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

#ifdef TOVRA_PACK_E2E_BINARY
// The goal's bound on the hook's median over /bin/true's, both started by
// the shell with the payload file on standard input.
constexpr double kGoalRatio = 1.35;

// A pack of 200 enforced rules, none matching either payload, signed with
// the test build's pack key into the data folder's adoption record.
void SignPack200Into(const std::string& data) {
  std::string rules;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) rules += ",";
    rules += R"({"id":"r-)" + n + R"(","title":"rule )" + n +
             R"(","disposition":"would_block","match":{"command_contains":["needle-)" + n + R"("]}})";
  }
  const std::string body = TempDir() + "/pack200.json";
  std::ofstream(body) << R"({"schema":"tovra.pack.v1","tenant_id":"bench","serial":3,"mode":"enforce","rules":[)"
                      << rules << "]}";
  const std::string record = data + "/policy-pack-adopted.wire6.json";
  const std::string cmd = "/usr/bin/python3 '" TOVRA_SIGN_PACK "' --key '" TOVRA_PACK_E2E_KEY "' --key-id '"
                          TOVRA_PACK_E2E_KEY_ID "' '" + body + "' '" + record + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The built daemon holding the signed 200-rule pack, for every run of the
// goal's benchmarks; stopped at exit.
tovra::bench::RealDaemon& Pack200Daemon() {
  static tovra::bench::RealDaemon daemon(TempDir() + "/pack200", TOVRA_PACK_E2E_BINARY, "policy_source: pack\n", [] {
    tovra::paths::ResetCacheForTest();
    const std::string data = tovra::paths::SystemDataDir();
    std::filesystem::create_directories(data);
    SignPack200Into(data);
  });
  return daemon;
}

// The goal: `sh -c 'exec <hook> ... <payload'` against `sh -c 'exec
// /bin/true <payload'`, alternated in each iteration.
void HookVsShellTruePack200(benchmark::State& state, const std::string& payload, const std::string& name) {
  tovra::bench::RealDaemon& daemon = Pack200Daemon();
  if (!daemon.Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  if (tovra::bench::ReadAll(daemon.root + "/logs/tovra.log").find("reloaded the last signed policy pack") ==
      std::string::npos) {
    state.SkipWithError("the 200-rule pack was not reloaded");
    return;
  }
  const std::string file = TempDir() + "/" + name + ".json";
  std::ofstream(file) << payload;
  const std::vector<std::string> sh_true{"/bin/sh", "-c", "exec /bin/true <'" + file + "'"};
  const std::vector<std::string> sh_hook{
      "/bin/sh", "-c",
      "exec '" TOVRA_HOOK_BINARY "' --claude --enforce --socket '" + daemon.socket + "' <'" + file + "'"};
  const tovra::bench::Alternated t =
      tovra::bench::AlternateMedians(state, sh_true, sh_hook, "", "true_us", "hook_us");
  const double m_true = Median(t.base);
  const double ratio = m_true > 0 ? Median(t.measured) / m_true : 0;
  const bool met = ratio > 0 && ratio <= kGoalRatio;
  state.counters["goal_ratio"] = kGoalRatio;
  state.counters["goal_met"] = met ? 1 : 0;
  state.SetLabel(met ? "within the goal of 1.35x" : "over the goal of 1.35x");
}

void BM_HookVsShellTruePack200(benchmark::State& state) { HookVsShellTruePack200(state, Payload(), "sample"); }
BENCHMARK(BM_HookVsShellTruePack200)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_HookVsShellTruePack200WalkerHeavy(benchmark::State& state) {
  HookVsShellTruePack200(state, WalkerHeavyPayload(), "walker-heavy");
}
BENCHMARK(BM_HookVsShellTruePack200WalkerHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);
#endif

// The ship path beside the Claude Code path: Gemini CLI's BeforeTool
// through --platform gemini-cli --shape gemini, /bin/true and the Claude Code
// sample alternated in each iteration against the running daemon; medians
// and the ship path's ratio to /bin/true.
void BM_GeminiShipVsTrueAndClaudeRealDaemon(benchmark::State& state) {
  tovra::bench::RealDaemon* daemon = &SharedRealDaemon();
  if (!daemon->Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::string claude_payload = Payload();
  const std::string gemini_payload =
      R"({"session_id":"549553c1-0ef4-4e8a-a862-fbd94380e717","cwd":"/tmp","hook_event_name":"BeforeTool",)"
      R"("timestamp":"2026-12-27T00:12:15.413Z","tool_name":"run_shell_command",)"
      R"("tool_input":{"command":"echo hello > out.txt","description":"Run the command the test asked for"}})";
  const std::vector<std::string> claude{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon->socket};
  // The same scope flag as the Claude Code run (none), so that the daemon
  // admits both alike.
  const std::vector<std::string> gemini{TOVRA_HOOK_BINARY, "--platform", "gemini-cli", "--shape", "gemini",
                                        "--enforce", "--socket", daemon->socket};
  std::vector<double> t_true, t_claude, t_gemini;
  tovra::bench::RoundOrder order;
  for (auto _ : state) {
    for (const std::size_t k : order.Next(3)) {
      if (k == 0) t_true.push_back(MicrosOf({"/bin/true"}, gemini_payload));
      if (k == 1) t_gemini.push_back(MicrosOf(gemini, gemini_payload));
      if (k == 2) t_claude.push_back(MicrosOf(claude, claude_payload));
    }
  }
  const double m_true = Median(t_true), m_gemini = Median(t_gemini), m_claude = Median(t_claude);
  state.counters["true_us"] = m_true;
  state.counters["gemini_us"] = m_gemini;
  state.counters["claude_us"] = m_claude;
  state.counters["gemini_ratio"] = m_true > 0 ? m_gemini / m_true : 0;
  state.counters["claude_ratio"] = m_true > 0 ? m_claude / m_true : 0;
}
BENCHMARK(BM_GeminiShipVsTrueAndClaudeRealDaemon)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // /bin/true exits without reading its stdin.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
