// The hook program loads the built-in manifest registry in every run that
// needs a manifest, so this cost is paid once per such hook event.
#include <benchmark/benchmark.h>

#include "hooks/shared/manifest/registry.h"

namespace {

void BM_LoadRegistry(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& f : tovra::apps::BuiltinFiles()) bytes += f.size;
  for (auto _ : state) {
    auto r = tovra::apps::Load();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadRegistry);

void BM_LoadOneManifest(benchmark::State& state) {
  const auto& files = tovra::apps::BuiltinFiles();
  const tovra::apps::EmbeddedFile* claude = nullptr;
  for (const auto& f : files) {
    if (f.path == "claude-code/manifest.json") claude = &f;
  }
  if (claude == nullptr) {
    state.SkipWithError("claude-code is not built in");
    return;
  }
  for (auto _ : state) {
    auto m = tovra::manifest::Load(claude->bytes());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * claude->size));
}
BENCHMARK(BM_LoadOneManifest);

}  // namespace

BENCHMARK_MAIN();
