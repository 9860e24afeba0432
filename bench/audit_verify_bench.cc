// Verification rate of the audit log: the full snapshot verification (every
// signature, every link, key provenance, the size budget and the row-count
// reconciliation) and the links-only pass the daemon runs at start, over a
// log of 20 000 signed, chained rows written through the batch writer.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/audit/db.h"
#include "internal/audit/lineage.h"
#include "internal/audit/verify.h"
#include "internal/crypto/device_key.h"

namespace {

using tovra::audit::Entry;

constexpr int kRows = 20000;

struct Log {
  std::filesystem::path dir;
  std::shared_ptr<tovra::audit::DB> db;
  std::string public_key;
  Log() {
    char tmpl[] = "/tmp/tovra-audit-verify-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = tovra::audit::OpenDB(dir.string()).value();
    auto kp = tovra::crypto::GenerateKeyPair().value();
    public_key = kp.public_key;
    db->SetSigner(kp.private_key.view(), kp.public_key, std::string(64, 'a'));
    for (int i = 0; i < kRows; ++i) {
      Entry e;
      e.timestamp = "2025-03-04T05:06:07.123456789Z";
      e.server_name = "bench";
      e.direction = "request";
      e.method = "tools/call";
      e.tool_name = "Bash";
      e.arguments_json = R"({"command":"ls -la /tmp && echo done","n":)" + std::to_string(i) + "}";
      e.verdict = "allow";
      (void)db->InsertAtomic([e](std::string_view) -> tovra::Result<Entry> { return e; });
    }
    db->Flush();
  }
  ~Log() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Log& Shared() {
  static Log log;
  return log;
}

void BM_VerifyChainSnapshot(benchmark::State& state) {
  Log& log = Shared();
  for (auto _ : state) {
    auto snap = tovra::audit::BeginReadSnapshot(*log.db).value();
    tovra::audit::StaticKeyChecker checker(log.public_key);
    auto r = tovra::audit::VerifyChainSnapshot(snap, checker).value();
    if (!r.FullyVerified()) state.SkipWithError("log did not verify");
    (void)snap.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_VerifyChainSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinksOnlyPass(benchmark::State& state) {
  Log& log = Shared();
  for (auto _ : state) {
    auto c = tovra::audit::VerifyChainCounts(*log.db).value();
    if (c.broken_at != 0) state.SkipWithError("chain broken");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LinksOnlyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
