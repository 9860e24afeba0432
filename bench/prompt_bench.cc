// The whole approval prompt text of one held shell call (Build, then
// Present with its step page) beside the shell analysis of the same text
// alone, in one run: a typical 200-byte Bash command and a 16 KiB heredoc
// script; the analysis runs on its own worker thread as the daemon calls it.
// Goal: the prompt within 4x of the analysis. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/promptsummary/present.h"
#include "internal/promptsummary/summary.h"
#include "internal/shellwords/parse.h"

namespace tovra::promptsummary {
namespace {

std::string Typical() {
  std::string s =
      "cd /home/dev/project && git fetch origin main && git rebase origin/main 2>&1 | tee rebase.log && "
      "make -j8 test TEST_FILTER=unit > build/test.log && rm -rf build/tmp/* && echo \"done: $(date +%s)\"";
  return s.substr(0, 200);
}

std::string Heredoc() {
  std::string s = "bash <<'EOF'\nset -euo pipefail\n";
  int i = 0;
  while (s.size() < 16 * 1024 - 8) {
    s += "if [ -f \"src/file" + std::to_string(i) + ".c\" ]; then gcc -O2 -c src/file" + std::to_string(i) +
         ".c -o build/file" + std::to_string(i) + ".o; fi\n";
    ++i;
  }
  return s + "EOF";
}

void Prompt(benchmark::State& state, const std::string& cmd) {
  Input in{.tool = "Bash", .command = cmd, .is_shell = true, .agent_label = "Claude Code", .rule_id = "acme.ask"};
  PresentInput pin{.tool = "Bash", .harness = "claude-code", .agent_label = "Claude Code", .agent_tier = "verified",
                   .hold = true, .is_shell = true, .cwd = "/home/dev/project", .session = "s", .command = cmd};
  for (auto _ : state) {
    auto s = Build(in, nullptr);
    auto p = Present(s, pin);
    benchmark::DoNotOptimize(p);
  }
}

void Analysis(benchmark::State& state, const std::string& cmd) {
  shellwords::Options o;
  o.fold_case = true;
  for (auto _ : state) {
    auto r = shellwords::Parse(cmd, o);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_CAPTURE(Analysis, typical_200B, Typical())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Prompt, typical_200B, Typical())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Analysis, heredoc_16KiB, Heredoc())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Prompt, heredoc_16KiB, Heredoc())->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovra::promptsummary

BENCHMARK_MAIN();
