// The argument-vector masker on typical agent command lines and the argument
// vectors made of their words, side by side with its floor: the content scan
// alone (Engine::ScanAndMask) of the same texts, on the same engine (the
// chunk cache on, as in the daemon, so both sides rescan after the first
// pass). Beside them the shell-line tokenizer on the same lines against
// shell-quote 1.12.0's parse (npm, installed by scripts/bootstrap; timed in
// one Node process after a warm-up, bench/argvmask_shellquote_peer.mjs), and
// the risk engine's ScoreWithContext on a 1 KiB arguments text.
//
// Every call is timed on its own; the table printed after the run gives the
// p50 and p99 of one call (one line, one vector, one score) in microseconds.
//
// Goals: Command and Argv p50 within 2x the content scan alone of the same
// texts; our tokenizer faster than shell-quote's parse; ScoreWithContext p50
// under 50 us. Figures: bench/RESULTS.md.
//
// Corpus: 28 lines (git, npm, docker, kubectl, curl with headers, a
// here-document, loops, a brace list), six with planted credentials built
// from pieces (no literal secret here); the vectors are each line's words.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "internal/argvmask/masker.h"
#include "internal/argvmask/quiet.h"
#include "internal/argvmask/tokenize.h"
#include "internal/classify/engine.h"
#include "internal/classify/secret_scan.h"
#include "internal/clock/clock.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/risk/engine.h"
#include "internal/risk/session_tracker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Credentials of real shape, put together from pieces.
struct Secrets {
  std::string aws_id = std::string("AK") + "IA" + "Z7QX2MRT4PLW6NVB";
  std::string aws_secret = std::string("Vq8Lm2Xr7Tz4") + "Nb9Kd3Hs6Wp1" + "Yc5Fg0Je2Qa8Ru3Sx";
  std::string github;
  std::string stripe = std::string("sk_") + "live_" + "4eC39HqLyjWDarjtT1zdp7dc";
  std::string password = std::string("Pw7Xk2") + "Lq9Zr4";
  std::string npm = std::string("np") + "m_" + "aB3dE5fG7hJ9kL2mN4pQ6rS8tV1wX3yZ5bC7";
  Secrets() {
    const std::string random = std::string("Zt5Kq9Wm2Xr7") + "Lp4Nv8Bc3Hd6Jf" + "Gs1Ya8";
    github = std::string("gh") + "p_" + random + tovra::classify::GithubChecksum(random);
  }
};

std::vector<std::string> BuildLines() {
  const Secrets s;
  return {
      "git status --short",
      "git log --oneline -n 20 -- internal/argvmask",
      "git commit -m \"argvmask: keep the layout of masked words\" && git push origin HEAD",
      "ls -la /home/dev/project/build | head -50",
      "grep -rn \"ScanAndMask\" internal/ --include='*.cc' | wc -l",
      "cd /home/dev/project && npm ci --no-audit && npm test -- --runInBand",
      "python3 -m pytest tests/unit -q -k \"not slow\" 2>&1 | tail -20",
      "docker run --rm -e NODE_ENV=production -v \"$PWD:/app\" -w /app node:20 npm run build",
      "kubectl get pods -n staging -o jsonpath='{.items[*].metadata.name}'",
      "curl -sS -H \"Authorization: Bearer " + s.github +
          "\" -H 'Accept: application/vnd.github+json' https://api.github.com/repos/acme/app/pulls?state=open",
      "export AWS_ACCESS_KEY_ID=" + s.aws_id + " AWS_SECRET_ACCESS_KEY=" + s.aws_secret +
          " && aws s3 ls s3://acme-builds/",
      "find . -name '*.c' -newer Makefile -exec indent -kr {} +",
      "sed -i 's/old_name/new_name/g' src/*.ts && npx tsc --noEmit",
      "cat > /tmp/notes.md <<'EOF'\n# notes\nthe build passes on all three targets\nEOF",
      "for f in $(git diff --name-only HEAD~1); do echo \"== $f\"; wc -l \"$f\"; done",
      "mysql -h db.internal -u admin -p'" + s.password + "' -e 'SHOW TABLES' app_prod",
      "git clone https://deploy:" + s.password + "@git.internal.corp/acme/app.git /tmp/app",
      "STRIPE_KEY=" + s.stripe + " node scripts/sync.js --dry-run",
      "make -C build -j8 all 2>&1 | grep -E 'error|warning' || true",
      "cargo test --workspace --all-features -- --nocapture",
      "jq '.dependencies | keys[]' package.json",
      "rg -n --hidden -g '!node_modules' 'TODO\\(' src/",
      "ssh -o StrictHostKeyChecking=no -i ~/.ssh/deploy_key ci@build01.internal 'systemctl status app --no-pager'",
      "tar -czf /tmp/dist.tgz -C dist . && sha256sum /tmp/dist.tgz",
      "echo \"${HOME}/.config/app/{settings,keys}.json\"",
      "ctest --test-dir build -R 'TestMask|TestTokenize' -j1 --timeout 60",
      "pip install -r requirements.txt --index-url https://pypi.org/simple",
      "npm publish --access public --//registry.npmjs.org/:_authToken=" + s.npm,
  };
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = BuildLines();
  return lines;
}

// Each line's words, as an exec call would carry them.
const std::vector<std::vector<std::string>>& Vectors() {
  static const std::vector<std::vector<std::string>> vectors = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : Lines()) {
      std::vector<std::string> argv;
      for (const auto& seg : tovra::argvmask::TokenizeShellOpen(line).segments)
        for (const auto& w : seg) argv.push_back(w.val);
      out.push_back(std::move(argv));
    }
    return out;
  }();
  return vectors;
}

// Two engines: the chunk cache on, as the daemon runs (after the first pass
// every chunk hits), and off (every chunk scanned afresh, as a command seen
// for the first time).
const tovra::classify::Engine& TheEngine(bool cached) {
  static std::unique_ptr<tovra::classify::Engine> engines[2];
  auto& e = engines[cached ? 1 : 0];
  if (!e) {
    tovra::classify::EngineOptions o;
    o.chunk_cache = cached;
    auto r = tovra::classify::NewEngineWith(o);
    if (!r) {
      fprintf(stderr, "argvmask_bench: %s\n", r.error().Text().c_str());
      exit(1);
    }
    e = std::move(*r);
  }
  return *e;
}

// mode 0: fresh engine, 1: cached engine, 2: no engine (the structural
// layer alone, to show what the content scan leaves to the rest).
const tovra::argvmask::Masker& TheMasker(int mode) {
  static const tovra::argvmask::Masker m[3] = {tovra::argvmask::New(&TheEngine(false)),
                                               tovra::argvmask::New(&TheEngine(true)), tovra::argvmask::New(nullptr)};
  return m[mode];
}

const char* ModeName(int mode) { return mode == 0 ? "/fresh" : mode == 1 ? "/cached" : "/structural"; }

// Per-call times in nanoseconds of each benchmark's last run.
std::map<std::string, std::vector<double>> g_samples;

std::vector<double>& Samples(std::string name) {
  auto& v = g_samples[name];
  v.clear();
  return v;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

template <typename F>
void Timed(std::vector<double>& out, F&& f) {
  auto t0 = Clock::now();
  f();
  out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
}

std::size_t LineBytes() {
  std::size_t n = 0;
  for (const auto& l : Lines()) n += l.size();
  return n;
}

void BM_Command(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  auto& out = Samples(std::string("Command") + ModeName(mode));
  const auto& m = TheMasker(mode);
  for (auto _ : state)
    for (const auto& l : Lines()) Timed(out, [&] { benchmark::DoNotOptimize(m.Command(l)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LineBytes()));
}

void BM_CommandFloor(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  auto& out = Samples(std::string("CommandFloor") + (cached ? "/cached" : "/fresh"));
  const auto& e = TheEngine(cached);
  for (auto _ : state)
    for (const auto& l : Lines()) Timed(out, [&] { benchmark::DoNotOptimize(e.ScanAndMask(l)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LineBytes()));
}

void BM_Argv(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  auto& out = Samples(std::string("Argv") + ModeName(mode));
  const auto& m = TheMasker(mode);
  for (auto _ : state)
    for (const auto& v : Vectors()) Timed(out, [&] { benchmark::DoNotOptimize(m.Argv(v)); });
}

// What Argv's content layer does on its own: one scan per non-empty element.
void BM_ArgvFloor(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  auto& out = Samples(std::string("ArgvFloor") + (cached ? "/cached" : "/fresh"));
  const auto& e = TheEngine(cached);
  for (auto _ : state)
    for (const auto& v : Vectors())
      Timed(out, [&] {
        for (const auto& a : v)
          if (!a.empty()) benchmark::DoNotOptimize(e.ScanAndMask(a));
      });
}

void BM_Tokenize(benchmark::State& state) {
  auto& out = Samples("Tokenize");
  for (auto _ : state)
    for (const auto& l : Lines())
      Timed(out, [&] { benchmark::DoNotOptimize(tovra::argvmask::TokenizeShellOpen(l)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LineBytes()));
}

// The proof that lets a line skip the structural and shell-line passes, alone.
void BM_QuietLine(benchmark::State& state) {
  auto& out = Samples("QuietLine");
  for (auto _ : state)
    for (const auto& l : Lines()) Timed(out, [&] { benchmark::DoNotOptimize(tovra::argvmask::QuietLine(l, 0)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LineBytes()));
}

BENCHMARK(BM_Command)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Argv)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgvFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuietLine)->Unit(benchmark::kMicrosecond);

// A Bash call's arguments of exactly 1 KiB.
std::string KiBArguments() {
  std::string script;
  for (int i = 0; script.size() < 2000; ++i)
    script += "cp /home/dev/project/build/out" + std::to_string(i) + ".o /tmp/stage/ && ";
  tovra::json::Writer w;
  w.BeginObject();
  w.StringField("description", "Stage the objects and upload them");
  w.StringField("command", script);
  w.EndObject();
  std::string text = *w.Finish();
  // Cut the command so the whole text is 1024 bytes, closing quote and brace.
  std::size_t over = text.size() - 1024;
  std::size_t close = text.rfind("\"}");
  text.erase(close - over, over);
  return text;
}

void BM_ScoreWithContext(benchmark::State& state) {
  static const std::string args = KiBArguments();
  auto& out = Samples("ScoreWithContext");
  tovra::risk::Engine engine(tovra::clock::System());
  engine.SetIncludeHTTP(true);
  tovra::risk::SessionTracker session(tovra::clock::System(), 0, {}, false);
  for (int i = 0; i < 5; ++i) session.Record("agent-bench", "Bash");
  tovra::risk::EventContext ctx;
  ctx.agent_id = "agent-bench";
  ctx.agent_name = "claude-code";
  ctx.tool_name = "Bash";
  ctx.session_id = "48aeeeac-c00a-438e-b380-9ea2606c380b";
  ctx.depth = 1;
  for (auto _ : state)
    Timed(out, [&] {
      benchmark::DoNotOptimize(engine.ScoreWithContext("Bash", args, "agent-bench", &ctx, &session));
    });
  state.counters["args_bytes"] = static_cast<double>(args.size());
}
BENCHMARK(BM_ScoreWithContext)->Unit(benchmark::kMicrosecond);

// ---- The peer. ----

struct Peer {
  int passes = 0;
  double seconds_per_pass = 0;
  double p50_ns = 0;
  double p99_ns = 0;
  long tokens = 0;
};
Peer g_peer;
std::string g_peer_absent;

void RunPeer() {
#ifndef TOVRA_SHELLQUOTE_DIR
  g_peer_absent = TOVRA_SHELLQUOTE_ABSENT;
#else
  tovra::json::WriterOptions o;
  o.escape_html = false;
  tovra::json::Writer w(o);
  w.BeginObject();
  w.DoubleField("min_seconds", 2.0);
  w.Key("lines");
  w.BeginArray();
  for (const auto& l : Lines()) w.String(l);
  w.EndArray();
  w.EndObject();
  auto corpus = w.Finish();
  if (!corpus) {
    g_peer_absent = "could not write the lines";
    return;
  }
  const tovra::bench::PeerRun run =
      tovra::bench::RunNodePeer(TOVRA_SHELLQUOTE_SCRIPT, TOVRA_SHELLQUOTE_DIR, *corpus, "lines", "shell-quote");
  if (!run.error.empty()) {
    g_peer_absent = run.error;
    return;
  }
  auto doc = tovra::json::Parse(run.out);
  if (!doc) {
    g_peer_absent = "the shell-quote peer failed (exit 0)";
    return;
  }
  const auto& r = doc->Root();
  g_peer.passes = static_cast<int>(*r.Find("passes")->Int64());
  g_peer.seconds_per_pass = *r.Find("seconds_per_pass")->Double();
  g_peer.p50_ns = *r.Find("p50_ns")->Double();
  g_peer.p99_ns = *r.Find("p99_ns")->Double();
  g_peer.tokens = static_cast<long>(*r.Find("tokens")->Int64());
#endif
}

// shell-quote's own timing in the same table: each iteration reports the
// mean pass time the Node process measured.
void BM_ShellQuoteParse(benchmark::State& state) {
  if (!g_peer_absent.empty() || g_peer.passes == 0) {
    state.SkipWithError(("no peer: " + g_peer_absent).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(g_peer.seconds_per_pass);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LineBytes()));
  state.counters["node_passes"] = g_peer.passes;
  state.counters["tokens_per_pass"] = static_cast<double>(g_peer.tokens);
}
BENCHMARK(BM_ShellQuoteParse)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void PrintSummary() {
  auto p = [](const std::string& name, double q) { return Percentile(g_samples[name], q) / 1000.0; };
  auto mean = [](const std::string& name) {
    const auto& v = g_samples[name];
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size()) / 1000.0;
  };
  printf("\nper call, microseconds (%zu lines, %zu bytes; vectors of their words):\n", Lines().size(), LineBytes());
  printf("%-20s %9s %9s %9s %9s\n", "", "p50", "p99", "mean", "calls");
  for (const char* n : {"Command/fresh", "CommandFloor/fresh", "Argv/fresh", "ArgvFloor/fresh", "Command/cached",
                        "CommandFloor/cached", "Argv/cached", "ArgvFloor/cached", "Command/structural", "Argv/structural", "QuietLine", "Tokenize", "ScoreWithContext"})
    printf("%-20s %9.3f %9.3f %9.3f %9zu\n", n, p(n, 0.5), p(n, 0.99), mean(n), g_samples[n].size());
  if (g_peer.passes > 0)
    printf("%-20s %9.3f %9.3f %9.3f %9d passes\n", "shell-quote parse", g_peer.p50_ns / 1000.0, g_peer.p99_ns / 1000.0,
           g_peer.seconds_per_pass * 1e6 / static_cast<double>(Lines().size()), g_peer.passes);
  else
    printf("shell-quote parse: absent (%s)\n", g_peer_absent.c_str());
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  printf("\n");
  for (const char* c : {"fresh", "cached"}) {
    const std::string k(c);
    if (g_samples["Command/" + k].empty() || g_samples["CommandFloor/" + k].empty() || g_samples["Argv/" + k].empty() ||
        g_samples["ArgvFloor/" + k].empty())
      continue;
    const double cmd = p("Command/" + k, 0.5) / p("CommandFloor/" + k, 0.5);
    const double argv = p("Argv/" + k, 0.5) / p("ArgvFloor/" + k, 0.5);
    printf("%-6s Command p50 / content scan p50: %5.2fx (goal <= 2x: %s)\n", c, cmd, verdict(cmd <= 2.0));
    printf("%-6s Argv p50 / content scan p50:    %5.2fx (goal <= 2x: %s)\n", c, argv, verdict(argv <= 2.0));
    printf("%-6s mean ratios: Command %.2fx, Argv %.2fx\n", c, mean("Command/" + k) / mean("CommandFloor/" + k),
           mean("Argv/" + k) / mean("ArgvFloor/" + k));
  }
  if (g_peer.passes > 0 && !g_samples["Tokenize"].empty()) {
    const double tok = g_peer.p50_ns / 1000.0 / p("Tokenize", 0.5);
    printf("shell-quote p50 / tokenizer p50: %.2fx (goal > 1x: %s)\n", tok, verdict(tok > 1.0));
  }
  const double score = p("ScoreWithContext", 0.5);
  if (!g_samples["ScoreWithContext"].empty())
    printf("ScoreWithContext p50: %.2f us (goal < 50 us: %s)\n", score, verdict(score < 50.0));
  // The planted credentials must not survive either mode.
  const Secrets sec;
  const std::vector<std::string> planted = {sec.aws_id, sec.aws_secret, sec.github, sec.stripe, sec.password, sec.npm};
  int lines_with = 0, left_cmd = 0, left_argv = 0;
  for (std::size_t i = 0; i < Lines().size(); ++i) {
    const std::string& l = Lines()[i];
    const std::string cmd = TheMasker(1).Command(l);
    std::string argv;
    for (const auto& a : TheMasker(1).Argv(Vectors()[i]).args) argv += a + '\n';
    bool has = false;
    for (const auto& t : planted) {
      if (l.find(t) == std::string::npos) continue;
      has = true;
      left_cmd += cmd.find(t) != std::string::npos;
      left_argv += argv.find(t) != std::string::npos;
    }
    lines_with += has;
  }
  printf("planted credentials: %d lines hold them; left unmasked by Command %d, by Argv %d\n", lines_with, left_cmd,
         left_argv);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) fprintf(stderr, "load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Vectors();
  TheMasker(1);
  if (getenv("ARGVMASK_BENCH_NO_PEER") != nullptr) g_peer_absent = "ARGVMASK_BENCH_NO_PEER is set";
  else RunPeer();
  if (!g_peer_absent.empty()) benchmark::AddCustomContext("shell-quote", "absent: " + g_peer_absent);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
