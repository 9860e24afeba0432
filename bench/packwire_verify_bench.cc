// Adopting a served policy pack of 1 MiB: the digest check, the signature
// check (Ed25519ph over SHA-512 of the body, under a key installed for the
// run) and the strict decode with every validation pass, each alone and
// all three in a row as the daemon runs them. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/packwire/decode.h"
#include "internal/packwire/pack_keys.h"
#include "internal/packwire/verify.h"

namespace {

using namespace tovra;  // NOLINT: bench

// A pack of about 1 MiB: rules of every common matcher kind, in turn.
std::string MiBPack() {
  std::string rules;
  for (int i = 0; rules.size() < (1u << 20) - 512; ++i) {
    if (!rules.empty()) rules += ",";
    switch (i % 4) {
      case 0:
        rules += fmt::format(R"({{"id":"fs.read-{0}","title":"Read of secret store {0}","disposition":"would_ask",)"
                             R"("controls":["SEC-{0}"],"match":{{"tools":["Read","Edit"],)"
                             R"("path_prefixes":["~/.secrets/{0}/","$HOME/.config/s{0}/"],"path_suffixes":[".pem"]}}}})",
                             i);
        break;
      case 1:
        rules += fmt::format(R"({{"id":"net.curl-{0}","title":"Upload {0}","disposition":"would_block",)"
                             R"("match":{{"tool_types":["cli"],"command_words":[{{"programs":["curl","wget"],)"
                             R"("args_any":["-d*","--data*"],"args_none":["--help"]}}]}}}})",
                             i);
        break;
      case 2:
        rules += fmt::format(R"({{"id":"cmd.rm-{0}","title":"Remove {0}","disposition":"flagged",)"
                             R"("match":{{"tools":["Bash"],"command_contains":["rm -rf /srv/{0}","shred /srv/{0}"]}}}})",
                             i);
        break;
      default:
        rules += fmt::format(R"({{"id":"web.paste-{0}","title":"Paste {0}","disposition":"would_ask",)"
                             R"("match":{{"url_host_suffixes":[".paste{0}.example"],"arg_contains":["token-{0}"]}}}})",
                             i);
        break;
    }
  }
  return R"({"schema":"tovra.pack.v1","tenant_id":"org-1","serial":7,"mode":"enforce",)"
         R"("issued_at":"2026-01-02T03:04:05Z","rules":[)" +
         rules + "]}";
}

struct Fixture {
  std::string body = MiBPack();
  std::string digest;
  std::string signature;
  std::string seed;
  std::unique_ptr<packwire::ScopedPackVerifyKeysForTest> keys;

  Fixture() {
    std::string sha(SHA256_DIGEST_LENGTH, '\0');
    ::SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
             reinterpret_cast<unsigned char*>(sha.data()));
    digest = "sha256:" + crypto::HexEncode(sha);
    seed = std::string((*crypto::GenerateEd25519Seed()).view());
    std::string sha512(SHA512_DIGEST_LENGTH, '\0');
    ::SHA512(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
             reinterpret_cast<unsigned char*>(sha512.data()));
    signature = crypto::Base64Encode(*crypto::Ed25519phSign(seed, sha512));
    keys = std::make_unique<packwire::ScopedPackVerifyKeysForTest>(
        std::vector<packwire::PackVerifyKey>{{"bench", *crypto::Ed25519PublicFromSeed(seed)}});
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_VerifyDigest(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto st = packwire::VerifyDigest(f.body, f.digest);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_VerifyDigest)->Unit(benchmark::kMillisecond);

void BM_VerifySignature(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto st = packwire::VerifySignatureKID(f.body, f.signature, "bench");
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond);

void BM_DecodePack(benchmark::State& state) {
  Fixture& f = F();
  std::size_t rules = 0;
  for (auto _ : state) {
    auto p = packwire::DecodePack(f.body);
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    rules = p->rules.size();
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_DecodePack)->Unit(benchmark::kMillisecond);

void BM_VerifyDigestSignDecode(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto d = packwire::VerifyDigest(f.body, f.digest);
    auto k = packwire::VerifySignatureKID(f.body, f.signature, "bench");
    auto p = packwire::DecodePack(f.body);
    if (!d || !k || !p) {
      state.SkipWithError("the pack did not pass");
      break;
    }
    benchmark::DoNotOptimize(p->rules.data());
  }
  state.counters["body_bytes"] = static_cast<double>(f.body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_VerifyDigestSignDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
