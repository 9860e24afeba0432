// Sealing one control frame for the endpoint-security extension: SealControlFrame
// of a 256 KiB body (HMAC-SHA-256 under the link secret, hex, base64, the
// JSON envelope and its length prefix) beside the floor, a bare OpenSSL
// HMAC-SHA-256 of the same bytes under the same key. Goal: within 1.3x of
// the floor. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "internal/eslistener/control.h"

namespace {

const std::string& Body() {
  static const std::string body = [] {
    std::string b = R"({"v":1,"type":"kernel_policy","rules":[)";
    while (b.size() < 256 * 1024 - 2) b += R"({"id":"r","act":"deny","ev":["open"],"prefixes":["/home/u/.ssh/"]},)";
    b.resize(256 * 1024 - 2);
    b += "]}";
    return b;
  }();
  return body;
}

const std::string kSecret = "4f1c0c9e6b7d2a8e93b5c1d0f7a64e2b";

void BM_SealControlFrame(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto frame = tovra::eslistener::SealControlFrame(kSecret, body);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SealControlFrame);

void BM_BareHMACSHA256(benchmark::State& state) {
  const std::string& body = Body();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_BareHMACSHA256);

}  // namespace

BENCHMARK_MAIN();
