// The cost of log calls that the level filters out, of an emitted line, and
// of the log throttle's gate on hot failure paths.
#include <benchmark/benchmark.h>

#include "internal/log/log.h"
#include "internal/logthrottle/throttle.h"

namespace {

class NullWriter final : public tovra::log::Writer {
 public:
  tovra::Status Write(std::string_view) override { return {}; }
};

void BM_DebugBelowLevel(benchmark::State& state) {
  tovra::log::SetLevel("info");
  std::string arg = "some argument text";
  for (auto _ : state) tovra::log::Debug("request {} took {} ms", arg, 42);
}
BENCHMARK(BM_DebugBelowLevel);

void BM_InfoEmitted(benchmark::State& state) {
  tovra::log::SetLevel("info");
  tovra::log::SetWriter(std::make_shared<NullWriter>());
  std::string arg = "some argument text";
  for (auto _ : state) tovra::log::Info("request {} took {} ms", arg, 42);
  tovra::log::SetWriter(nullptr);
}
BENCHMARK(BM_InfoEmitted);

void BM_ThrottleRefused(benchmark::State& state) {
  tovra::logthrottle::Throttle t(std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(t.Allow());
}
BENCHMARK(BM_ThrottleRefused)->Threads(1)->Threads(4);

}  // namespace
BENCHMARK_MAIN();
