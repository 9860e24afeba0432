// Leaf certificates for intercepted hosts: minted cold under the CA (one
// P-256 key generation and one ECDSA signature each) and served from the
// proxy's leaf cache. No goal of their own. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/clock/clock.h"
#include "internal/crypto/ca.h"
#include "internal/crypto/leaf_cache.h"

namespace {

using tovra::crypto::CARef;

const CARef& TestCA() {
  static const CARef* ca = new CARef(*tovra::crypto::GenerateCA({}, std::chrono::system_clock::now()));
  return *ca;
}

void BM_MintLeafCold(benchmark::State& state) {
  const CARef& ca = TestCA();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto leaf = ca->GenerateLeafCert("api.openai.com", now);
    if (!leaf) state.SkipWithError(leaf.error().Text().c_str());
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeafCold)->Unit(benchmark::kMicrosecond);

// A cache miss: a host the cache has not seen (minting plus bookkeeping).
void BM_CacheMiss(benchmark::State& state) {
  tovra::crypto::CertCache cache(TestCA());
  int64_t i = 0;
  for (auto _ : state) {
    auto leaf = cache.GetOrCreate("h" + std::to_string(i++) + ".example");
    if (!leaf) state.SkipWithError(leaf.error().Text().c_str());
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMicrosecond);

// A cache hit among `range(0)` cached hosts.
void BM_CacheHit(benchmark::State& state) {
  tovra::crypto::CertCache cache(TestCA());
  const int64_t hosts = state.range(0);
  for (int64_t i = 0; i < hosts; ++i) (void)cache.GetOrCreate("h" + std::to_string(i) + ".example");
  const std::string host = "h" + std::to_string(hosts / 2) + ".example";
  for (auto _ : state) {
    auto leaf = cache.GetOrCreate(host);
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_CacheHit)->Arg(1)->Arg(1000)->Unit(benchmark::kNanosecond);

void BM_CacheHitParallel(benchmark::State& state) {
  static tovra::crypto::CertCache* cache = nullptr;
  if (state.thread_index() == 0) {
    cache = new tovra::crypto::CertCache(TestCA());
    (void)cache->GetOrCreate("api.openai.com");
  }
  for (auto _ : state) {
    auto leaf = cache->GetOrCreate("api.openai.com");
    benchmark::DoNotOptimize(leaf);
  }
  if (state.thread_index() == 0) {
    delete cache;
    cache = nullptr;
  }
}
BENCHMARK(BM_CacheHitParallel)->Threads(4)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
