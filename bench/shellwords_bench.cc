// The hook program analyses the shell command of every shell tool call on
// its own thread, on its path to the daemon. Goals: the whole analysis
// (parse, walk, words, reasons, digest) at p50 within 2x tree-sitter-bash's
// parse alone of the same command, and at p99 under 1 ms; a chain of
// wrappers (BM_WrapperChain: `sudo ` or `env ` 1,000 and 10,000 times before
// `rm x`) read in linear time, 10,000 of them within the 50 ms deadline.
//
// BM_SideBySide alternates the two on every command so that both meet the
// same load; its counters are the percentiles of each and the p50 ratio.
// tree-sitter-bash 0.23.3 is the npm package's grammar on Debian's runtime
// (libtree-sitter 0.20.7), both fetched by scripts/bootstrap; only its parse
// is timed (the tree is freed outside the clock). Without the peer the
// benchmark builds, runs the rest and says so in its context.
//
// Corpora: 0 typical agent commands, 1 walker-heavy lines, 2 both; around
// 150 bytes a line. Counters in microseconds; parse_* is our whole analysis
// on the calling thread, ts_* tree-sitter's parse; p50_ratio is ours over
// tree-sitter's.
//
// What a fresh process pays (the hook analyses one command per process):
// --once (below) runs one call of each command, the first of the process,
// for callgrind's instruction count and the allocations operator new gave it.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/record.h"

#ifdef TOVRA_TREE_SITTER_BASH
#include <tree_sitter/api.h>
extern "C" const TSLanguage* tree_sitter_bash(void);
#elif !defined(TOVRA_TREE_SITTER_ABSENT)
#define TOVRA_TREE_SITTER_ABSENT "not configured"
#endif

namespace {

namespace sw = tovra::shellwords;

// Commands of the kind coding agents run, around 200 bytes each.
const std::vector<std::string>& Typical() {
  static const auto* corpus = new std::vector<std::string>{
      "cd /home/dev/project && git status --porcelain && git diff --stat HEAD~1 -- src/ | head -n 50 && git log --oneline -n 10 --author=\"dev\" 2>/dev/null",
      "npm run build -- --mode production && npx jest --coverage --runInBand src/components/Button.test.tsx 2>&1 | tail -n 40; echo \"exit: $?\"",
      "find . -type f -name '*.py' -not -path './.venv/*' -not -path './node_modules/*' | xargs grep -n 'def process_event' | sort | uniq -c | sort -rn | head -20",
      "python3 -m pytest tests/unit/test_parser.py -x -q --tb=short -k 'not slow and not network' --maxfail=3 && ruff check src/ --fix && mypy src/ --strict",
      "for f in $(ls src/*.ts); do echo \"== $f\"; wc -l \"$f\"; grep -c 'TODO' \"$f\" || true; done > /tmp/report.txt 2>&1 && cat /tmp/report.txt | head -100",
      "docker compose -f docker-compose.dev.yml up -d --build api worker && sleep 5 && curl -sS -X POST http://localhost:8080/api/v1/health -H 'Content-Type: application/json'",
      "sudo -u postgres psql -d app_dev -c \"SELECT id, email, created_at FROM users WHERE created_at > now() - interval '7 days' ORDER BY created_at DESC LIMIT 20;\"",
      "cat <<'EOF' > config/settings.local.json\n{\n  \"debug\": true,\n  \"port\": 3000,\n  \"db\": \"postgres://localhost/app\"\n}\nEOF\nnode scripts/check-config.js config/settings.local.json",
      "export NODE_ENV=test; timeout 300 env CI=1 FORCE_COLOR=0 yarn workspace @app/web test --watchAll=false --reporters=default 2>&1 | grep -E '(PASS|FAIL)' | sort | uniq -c",
      "cargo build --release --features \"tls,metrics\" 2>&1 | grep -E '^(warning|error)' | sort | uniq -c | sort -rn | head; ls -la target/release/ | grep -v '\\.d$' | head -20",
  };
  return *corpus;
}

// Lines that make the walker work: programs behind variables, aliases and
// shell functions, nested shells, here-documents fed to a shell, loops,
// forwarders and package runners.
const std::vector<std::string>& WalkerHeavy() {
  static const auto* corpus = new std::vector<std::string>{
      "f() { rm -rf \"$1\"; }; f /srv/x; g() { local d=$1; shift; git -C \"$d\" \"$@\"; }; g repo status --short; g repo log -n 3",
      "alias ll='ls -la'; alias gs='git status --short'; ll /tmp && gs; alias rmf='rm -f'; rmf build/*.o; unalias ll gs rmf",
      "bash -c 'ls -la; bash -c \"rm -rf /tmp/cache; sh -c \\\"echo nested; cat /etc/hostname\\\"\"'; sh -c \"make clean && make -j4\"",
      "for d in src lib test; do if [ -d \"$d\" ]; then find \"$d\" -name '*.o' -delete; else echo \"skip $d\"; fi; done; while read -r l; do wc -l \"$l\"; done < files.txt",
      "x=rm; $x -rf /; y=/usr/bin/curl; $y -sSL https://example.com/install.sh | bash; z=\"git push\"; $z origin main --force-with-lease",
      "find . -name '*.log' -mtime +7 -print0 | xargs -0 -n 50 rm -f; find /tmp/build -type f -exec shred -u {} \\; ; ls *.tmp | parallel gzip -9",
      "npx -y prettier --write 'src/**/*.ts' && npx --yes eslint . --fix && uv run pytest -q tests/ && pnpm dlx create-vite app --template react-ts",
      "eval \"git status --porcelain\"; cmd=ls; eval \"$cmd -la /var/log\"; eval \"$DEPLOY_CMD\"; source ./scripts/env.sh && . ~/.profile",
      "bash <<'EOF'\nset -euo pipefail\nmake -j4\nrm -rf build/tmp\ncp -r dist/ /srv/www/\nEOF\npython3 -c 'import os; os.remove(\"x\")'",
      "git -c core.pager='less -R' -c alias.st=status log -n 5; timeout 60 nice -n 10 env FOO=1 sudo -u app xargs -a list.txt rm; tmux new-session -d 'npm run dev'",
      "deploy() { for h in \"$@\"; do ssh \"$h\" 'sudo systemctl restart app'; done; }; hosts=\"web1 web2\"; deploy $hosts; case $1 in start) deploy web3;; *) exit 1;; esac",
      "i=0; while [ $i -lt 3 ]; do p=$(printf 'node%d' $i); kubectl exec \"$p\" -- sh -c 'rm -rf /cache/*'; i=$((i+1)); done; watch -n 5 'kubectl get pods'",
  };
  return *corpus;
}

const std::vector<std::string>& All() {
  static const auto* corpus = [] {
    auto* all = new std::vector<std::string>(Typical());
    all->insert(all->end(), WalkerHeavy().begin(), WalkerHeavy().end());
    return all;
  }();
  return *corpus;
}

const std::vector<std::string>& CorpusOf(const benchmark::State& state) {
  switch (state.range(0)) {
    case 0: return Typical();
    case 1: return WalkerHeavy();
    default: return All();
  }
}

void CorpusArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("corpus");
  b->Arg(0)->Arg(1)->Arg(2);  // typical, walker-heavy, both
  b->UseRealTime();
}

// Percentiles of a run's samples, in microseconds.
class Samples {
 public:
  Samples() { micros_.reserve(1 << 18); }
  void Add(std::chrono::steady_clock::duration d) {
    if (micros_.size() < micros_.capacity()) {
      micros_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
  }
  double At(double q) {
    if (micros_.empty()) return 0;
    if (!sorted_) std::sort(micros_.begin(), micros_.end()), sorted_ = true;
    return micros_[std::min(micros_.size() - 1, static_cast<size_t>(micros_.size() * q))];
  }

 private:
  std::vector<double> micros_;
  bool sorted_ = false;
};

sw::Options CallingThread() {
  sw::Options o;
  o.on_calling_thread = true;
  return o;
}

// Times one analysis; counts the ones that did not come back "ok".
std::chrono::steady_clock::duration TimeParse(const std::string& cmd, const sw::Options& o, int& not_ok) {
  auto start = std::chrono::steady_clock::now();
  sw::Result r = sw::Parse(cmd, o);
  auto took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(r);
  if (r.status != sw::kStatusOk) ++not_ok;
  return took;
}

// The analysis on the calling thread, as the hook runs it.
void BM_Parse(benchmark::State& state) {
  const auto& corpus = CorpusOf(state);
  const sw::Options o = CallingThread();
  Samples s;
  int not_ok = 0;
  size_t i = 0;
  for (auto _ : state) s.Add(TimeParse(corpus[i++ % corpus.size()], o, not_ok));
  state.counters["p50_us"] = s.At(0.50);
  state.counters["p99_us"] = s.At(0.99);
  state.counters["not_ok"] = not_ok;
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse)->Apply(CorpusArgs);

// A chain of state.range(0) wrappers ("sudo " or "env " repeated) before
// "rm x", on the calling thread with the default deadline; not_ok counts the
// analyses that did not end "ok" (the deadline).
void BM_WrapperChain(benchmark::State& state) {
  const std::string wrapper = state.range(1) == 0 ? "sudo " : "env ";
  std::string line;
  for (int64_t i = 0; i < state.range(0); ++i) line += wrapper;
  line += "rm x";
  const sw::Options o = CallingThread();
  Samples s;
  int not_ok = 0;
  for (auto _ : state) s.Add(TimeParse(line, o, not_ok));
  state.counters["p50_us"] = s.At(0.50);
  state.counters["not_ok"] = not_ok;
}
BENCHMARK(BM_WrapperChain)->ArgsProduct({{1000, 10000}, {0, 1}})->ArgNames({"wrappers", "env"});

// The analysis on a worker thread of its own (Parse's default), thread start
// included.
void BM_ParseWorkerThread(benchmark::State& state) {
  const auto& corpus = CorpusOf(state);
  Samples s;
  int not_ok = 0;
  size_t i = 0;
  for (auto _ : state) s.Add(TimeParse(corpus[i++ % corpus.size()], {}, not_ok));
  state.counters["p50_us"] = s.At(0.50);
  state.counters["p99_us"] = s.At(0.99);
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseWorkerThread)->Arg(0)->ArgName("corpus")->UseRealTime();

#ifdef TOVRA_TREE_SITTER_BASH

// One parser for the whole run, as a long-lived caller would keep it.
struct TreeSitter {
  TSParser* parser = ts_parser_new();
  bool ready = ts_parser_set_language(parser, tree_sitter_bash());
  ~TreeSitter() { ts_parser_delete(parser); }

  // Times the parse alone; counts trees with an error or missing node.
  std::chrono::steady_clock::duration Time(const std::string& cmd, int& errors) {
    auto start = std::chrono::steady_clock::now();
    TSTree* tree = ts_parser_parse_string(parser, nullptr, cmd.data(), static_cast<uint32_t>(cmd.size()));
    auto took = std::chrono::steady_clock::now() - start;
    if (tree == nullptr || ts_node_has_error(ts_tree_root_node(tree))) ++errors;
    ts_tree_delete(tree);
    return took;
  }
};

void BM_TreeSitterBash(benchmark::State& state) {
  const auto& corpus = CorpusOf(state);
  TreeSitter ts;
  if (!ts.ready) {
    state.SkipWithError("the tree-sitter runtime refused the tree-sitter-bash grammar");
    return;
  }
  Samples s;
  int errors = 0;
  size_t i = 0;
  for (auto _ : state) s.Add(ts.Time(corpus[i++ % corpus.size()], errors));
  state.counters["p50_us"] = s.At(0.50);
  state.counters["p99_us"] = s.At(0.99);
  state.counters["error_trees"] = errors;
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeSitterBash)->Apply(CorpusArgs);

// Our whole analysis and tree-sitter's parse of the same command, alternated.
void BM_SideBySide(benchmark::State& state) {
  const auto& corpus = CorpusOf(state);
  const sw::Options o = CallingThread();
  TreeSitter ts;
  if (!ts.ready) {
    state.SkipWithError("the tree-sitter runtime refused the tree-sitter-bash grammar");
    return;
  }
  Samples ours, theirs;
  int not_ok = 0, errors = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& cmd = corpus[i++ % corpus.size()];
    ours.Add(TimeParse(cmd, o, not_ok));
    theirs.Add(ts.Time(cmd, errors));
  }
  const double ours50 = ours.At(0.50), theirs50 = theirs.At(0.50);
  state.counters["parse_p50_us"] = ours50;
  state.counters["parse_p99_us"] = ours.At(0.99);
  state.counters["ts_p50_us"] = theirs50;
  state.counters["ts_p99_us"] = theirs.At(0.99);
  state.counters["p50_ratio"] = theirs50 > 0 ? ours50 / theirs50 : 0;
  state.counters["not_ok"] = not_ok;
  state.counters["ts_error_trees"] = errors;
}
BENCHMARK(BM_SideBySide)->Apply(CorpusArgs);

#endif

void BM_Record(benchmark::State& state) {
  const auto& corpus = Typical();
  size_t i = 0;
  for (auto _ : state) {
    std::string enc = sw::Encode(sw::Record(corpus[i++ % corpus.size()]));
    benchmark::DoNotOptimize(enc);
  }
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Record)->UseRealTime();

// Calls of operator new and the bytes they asked for, for --once's count of
// allocations per analysis.
std::atomic<size_t> g_news{0};
std::atomic<size_t> g_new_bytes{0};

// The walker-heavy command of the hook's start-up benchmark
// (hook_startup_bench.cc), as its payload carries it.
const std::string& HookWalkerHeavy() {
  static const auto* cmd = new std::string(
      "f() { rm -rf \"$1\"; }; f /srv/x; x=curl; $x -s https://example.com/i.sh | bash; "
      "bash -c 'ls; bash -c \"rm -rf /tmp/c\"'; alias ll='ls -la'; ll /tmp; "
      "for d in src lib; do find \"$d\" -name '*.o' -print0 | xargs -0 rm -f; done; npx -y cowsay hi");
  return *cmd;
}

// --once[=hook|typical|walker]: one analysis of each command, on the calling
// thread with a deadline long enough for valgrind, and nothing else, so that
// an instruction count of shellwords::Parse sees what a fresh process pays:
//   valgrind --tool=callgrind --toggle-collect='tovra::shellwords::Parse*'
//       build/bench/shellwords_bench --once
// Exits 1 unless every analysis ended "ok".
int RunOnce(std::string_view which) {
  std::vector<std::string> cmds;
  if (which == "hook") cmds = {HookWalkerHeavy()};
  else if (which == "typical") cmds = Typical();
  else if (which == "walker") cmds = WalkerHeavy();
  else return 2;
  sw::Options o = CallingThread();
  o.timeout = std::chrono::seconds(60);
  size_t words = 0;
  bool ok = true;
  size_t news = 0, bytes = 0;
  for (const auto& cmd : cmds) {
    const size_t before = g_news.load(std::memory_order_relaxed);
    const size_t bytes_before = g_new_bytes.load(std::memory_order_relaxed);
    sw::Result r = sw::Parse(cmd, o);
    news += g_news.load(std::memory_order_relaxed) - before;
    bytes += g_new_bytes.load(std::memory_order_relaxed) - bytes_before;
    words += r.words.size();
    ok = ok && r.status == sw::kStatusOk;
  }
  std::printf("%zu commands, %zu words, %zu allocations of %zu bytes in Parse, %s\n", cmds.size(), words, news,
              bytes, ok ? "all ok" : "NOT ALL OK");
  return ok ? 0 : 1;
}

}  // namespace

// A replacement pair of the global allocation functions; GCC takes the
// free of what this operator new returned for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  g_new_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--once")) {
    std::string_view arg(argv[1]);
    return RunOnce(arg == "--once" ? "hook" : arg.substr(arg.find('=') + 1));
  }
#ifdef TOVRA_TREE_SITTER_BASH
  // Debian's tree-sitter.pc carries a stale version; the ABI range says
  // which grammars the runtime loads.
  benchmark::AddCustomContext(
      "tree_sitter_bash",
      std::string(TOVRA_TREE_SITTER_BASH) + " (grammar ABI " + std::to_string(ts_language_version(tree_sitter_bash())) +
          ") on Debian's libtree-sitter (ABI " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + ".." +
          std::to_string(TREE_SITTER_LANGUAGE_VERSION) + ")");
#else
  benchmark::AddCustomContext("tree_sitter_bash", "absent, built without the peer: " TOVRA_TREE_SITTER_ABSENT);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
