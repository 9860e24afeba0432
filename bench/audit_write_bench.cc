// Signed, chained audit rows per second through the batch writer: rows are
// queued with InsertAtomic from one or four producer threads and each
// iteration ends with a Flush, so every counted row was signed, linked and
// committed (2000 rows of ~60-byte arguments per iteration).
//
// The chain is sequential by design: each row's signature covers the one
// before it, so one thread signs every row while the writer inserts the rows
// before it, and the rate follows the speed of one core (the floor: one
// Ed25519 signature a row). Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/db.h"
#include "internal/crypto/device_key.h"

namespace {

using tovra::audit::Entry;

Entry BenchRow(int i) {
  Entry e;
  e.timestamp = "2025-03-04T05:06:07.123456789Z";
  e.server_name = "bench";
  e.direction = "request";
  e.method = "tools/call";
  e.tool_name = "Bash";
  e.arguments_json = R"({"command":"ls -la /tmp && echo done","n":)" + std::to_string(i) + "}";
  e.verdict = "allow";
  e.risk_score = 12;
  e.session_id = "session-1";
  return e;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<tovra::audit::DB> db;
  Fixture() {
    char tmpl[] = "/tmp/tovra-audit-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = tovra::audit::OpenDB(dir.string()).value();
    auto kp = tovra::crypto::GenerateKeyPair().value();
    db->SetSigner(kp.private_key.view(), kp.public_key, std::string(64, 'a'));
  }
  ~Fixture() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_SignedRowsThroughWriter(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int per_iteration = 2000;
  Fixture f;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = p; i < per_iteration; i += producers) {
          const Entry row = BenchRow(i);
          (void)f.db->InsertAtomic([row](std::string_view) -> tovra::Result<Entry> { return row; });
        }
      });
    }
    for (auto& t : threads) t.join();
    f.db->Flush();
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  const auto stats = *f.db->BatchStats();
  state.counters["rows_lost"] = static_cast<double>(stats.at("rows_lost"));
}
BENCHMARK(BM_SignedRowsThroughWriter)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
