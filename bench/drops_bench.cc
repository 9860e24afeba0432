// Recording a drop lies on the hot path of every lane.
//
// Release build (build-rel), medians of 3 repetitions, wall time per record,
// 2026-12-27; the lock-held counter (one process-wide mutex and three map
// updates per record) and the per-key atomic counters run back to back:
//                                     lock-held   atomics
//   BM_RecordSameBucket/threads:1        135 ns    28.0 ns
//   BM_RecordSameBucket/threads:4        274 ns    45.2 ns
//   BM_RecordReasonPerThread/threads:1   142 ns    28.4 ns
//   BM_RecordReasonPerThread/threads:4   327 ns    9.61 ns
// load average (/proc/loadavg) 5.43 7.96 5.55 before the first run, 5.06
// 7.80 5.52 between them and 5.12 7.72 5.52 after the second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/drops/counter.h"
#include "internal/drops/reason.h"

namespace {

using tovra::drops::Class;
using tovra::drops::Counter;

void BM_RecordSameBucket(benchmark::State& state) {
  static Counter counter(nullptr, std::chrono::seconds(1));
  static const auto reason = tovra::drops::detail::MakeReason("hook_intent_channel", "channel_full_new", Class::kLoss);
  for (auto _ : state) counter.Record(reason, "LLM_HTTP_REQUEST");
  if (state.thread_index() == 0) counter.Flush();
}
BENCHMARK(BM_RecordSameBucket)->Threads(1)->Threads(4);

// Each thread its own reason, as lanes of different components drop at once.
void BM_RecordReasonPerThread(benchmark::State& state) {
  static Counter counter(nullptr, std::chrono::seconds(1));
  const auto reason = tovra::drops::detail::MakeReason("hook_intent_channel",
                                                       "reason_" + std::to_string(state.thread_index()), Class::kLoss);
  for (auto _ : state) counter.Record(reason, "LLM_HTTP_REQUEST");
  if (state.thread_index() == 0) counter.Flush();
}
BENCHMARK(BM_RecordReasonPerThread)->Threads(1)->Threads(4);

void BM_NamedLongName(benchmark::State& state) {
  const auto reason = tovra::drops::detail::MakeReason("layer", "name", Class::kAnalysis);
  const std::string name(300, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(reason.Named(name));
}
BENCHMARK(BM_NamedLongName);

}  // namespace

BENCHMARK_MAIN();
