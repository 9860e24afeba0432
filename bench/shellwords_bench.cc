// The hook program analyses the shell command of every shell tool call on
// its path to the daemon: the goal is under 50 us for a typical 200-byte
// command, worker thread and deadline included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/record.h"

namespace {

namespace sw = tovra::shellwords;

// Commands of the kind coding agents run, around 200 bytes each.
const std::vector<std::string>& Corpus() {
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

void BM_Parse(benchmark::State& state) {
  const auto& corpus = Corpus();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& cmd = corpus[i++ % corpus.size()];
    auto start = std::chrono::steady_clock::now();
    sw::Result r = sw::Parse(cmd, {});
    auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(r);
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse)->UseRealTime();

void BM_Record(benchmark::State& state) {
  const auto& corpus = Corpus();
  size_t i = 0;
  for (auto _ : state) {
    std::string enc = sw::Encode(sw::Record(corpus[i++ % corpus.size()]));
    benchmark::DoNotOptimize(enc);
  }
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Record)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
