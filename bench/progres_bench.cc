// The hook's readings of a command besides the shell analysis, on the
// start-up benchmark's walker-heavy line: program resolution (the PATH
// search and link resolution of every program the line types, against this
// process's PATH), its program words alone, and path inference. Warm figures
// in a loop; for a count of instructions run one iteration under callgrind:
//   valgrind --tool=callgrind bench/progres_bench --benchmark_min_time=0
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/walker_heavy.h"
#include "internal/inferpaths/infer.h"
#include "internal/inferpaths/program_words.h"
#include "internal/progres/resolve.h"
#include "internal/shellwords/parse.h"

namespace {

using tovra::bench::kWalkerHeavyLine;

// Times read() on the line and reports the size of its last answer.
template <class Read>
void TimeReading(benchmark::State& state, const char* counter, Read read) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = read();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters[counter] = static_cast<double>(n);
}

void BM_ResolveWalkerHeavy(benchmark::State& state) {
  // A long deadline: under callgrind the analysis is slow enough to meet the
  // default one, and a cut-off analysis has no words to resolve.
  const auto words = tovra::shellwords::Parse(kWalkerHeavyLine, {.timeout = std::chrono::seconds(30)});
  if (words.status != "ok" || words.words.empty()) {
    state.SkipWithError("the analysis of the line did not finish");
    return;
  }
  tovra::progres::Options o;
  o.cwd = "/tmp";
  TimeReading(state, "programs", [&] { return tovra::progres::Resolve(kWalkerHeavyLine, words.words, o).programs; });
  state.counters["words"] = static_cast<double>(words.words.size());
}
BENCHMARK(BM_ResolveWalkerHeavy)->Unit(benchmark::kMicrosecond);

// The lexical reading of the programs a line types, the first step of the
// resolution (no file-system call).
void BM_ProgramWordsWalkerHeavy(benchmark::State& state) {
  TimeReading(state, "program_words", [] { return tovra::inferpaths::ProgramWords(kWalkerHeavyLine); });
}
BENCHMARK(BM_ProgramWordsWalkerHeavy)->Unit(benchmark::kMicrosecond);

void BM_InferPathsWalkerHeavy(benchmark::State& state) {
  const std::string input = "{\"command\":\"see the command\",\"description\":\"Run it\"}";
  const tovra::inferpaths::InferInput in{kWalkerHeavyLine, input, "/tmp", "/root", ""};
  TimeReading(state, "paths", [&] { return tovra::inferpaths::InferPaths(in); });
}
BENCHMARK(BM_InferPathsWalkerHeavy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
