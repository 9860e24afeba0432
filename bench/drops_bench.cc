// Recording a drop lies on the hot path of every lane: one reason from every
// thread, and a reason per thread. Figures: bench/RESULTS.md.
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
