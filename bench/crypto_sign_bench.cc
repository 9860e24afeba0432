// Signing audit-style rows: the canonical form of a flat row, its Ed25519
// signature over a PEM key (parsed on every call, as SignData does), and the
// verification that audit checks run per row. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/device_key.h"

namespace {

using tovra::crypto::CanonicalMap;
using tovra::crypto::CanonicalValue;

CanonicalMap Row(int64_t i) {
  return CanonicalMap{
      {"id", i},
      {"ts", "2026-03-01T12:34:56.123456789Z"},
      {"action_type", "tool_call"},
      {"agent", "claude-code"},
      {"session_id", "9f1c2d3e-4a5b-6c7d-8e9f-0a1b2c3d4e5f"},
      {"tool_name", "Bash"},
      {"decision", "allow"},
      {"reason", "matched rule <safe-read> & logged"},
      {"prev_sig", std::string(128, 'a')},
      {"payload_sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"duration_ms", 12.5},
      {"detail", CanonicalValue::OptionalText(std::string("cwd=/home/dev/project"))},
  };
}

void BM_Canonicalize(benchmark::State& state) {
  CanonicalMap row = Row(1);
  for (auto _ : state) {
    auto text = tovra::crypto::Canonicalize(row);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Canonicalize);

void BM_CanonicalizeAndSign(benchmark::State& state) {
  auto kp = tovra::crypto::GenerateKeyPair().value();
  int64_t i = 0;
  for (auto _ : state) {
    auto text = tovra::crypto::Canonicalize(Row(++i)).value();
    auto sig = tovra::crypto::SignData(text, kp.private_key.view());
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalizeAndSign);

void BM_Verify(benchmark::State& state) {
  auto kp = tovra::crypto::GenerateKeyPair().value();
  std::string text = tovra::crypto::Canonicalize(Row(7)).value();
  std::string sig = tovra::crypto::SignData(text, kp.private_key.view()).value();
  for (auto _ : state) {
    auto ok = tovra::crypto::VerifySignature(text, sig, kp.public_key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

}  // namespace

BENCHMARK_MAIN();
