// Signed, chained audit rows per second through the batch writer: rows are
// queued with InsertAtomic from one or four producer threads and each
// iteration ends with a Flush, so every counted row was signed, linked and
// committed.
//
// Figures (RelWithDebInfo, 15-core build machine shared with other builds;
// 2000 rows of ~60-byte arguments per iteration; one line per run, the 1-minute
// load average when it ran), rows/s:
//   with the signing stage and the checkpoint off the commit:
//   load   /1 producer   /4 producers
//    8.4   24 300        24 600
//    7.8   21 500        23 800
//    7.4   21 300        21 700
//    7.1   22 900        22 300
//    6.8   25 100        23 600
//    6.3   27 600        27 000
//   with the signing stage only (commits still checkpointing themselves):
//   13.4   23 400        26 100
//   13.4   25 800        27 800
//   12.5   25 100        24 400
//   14.4   19 000        19 000
//   14.4   17 500        13 600
//   14.8   18 000        20 400
//    6.0   20 200        20 000
//    6.3   19 100        24 100
//    6.2   17 900        19 200
//    6.4   19 600        19 900
//    6.1   23 500        28 900
//   signing on the writing thread (before): 13 500 - 19 100 at load ~10.
// The chain is sequential by design: each row's signature covers the one
// before it, so one thread signs every row while the writer inserts the rows
// before it. That thread spends ~91% of its instructions (callgrind) in the
// Ed25519 signature itself (libsodium, ~23-30 us per row on this machine, the
// key expanded once per installation) and is busy ~90% of the time, so the
// rate follows the speed of one core; a heavily loaded machine can push it
// under 20 000.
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
