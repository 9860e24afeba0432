// The approval broker's two hot paths, each beside its floor in one run:
//   Issue of a new hold with a 4 KiB tool input against the request digest
//   alone (the goal: Issue within 2x of the digest), and the write-behind
//   drain of 200 held-row inserts against plain prepared inserts of the same
//   rows into a WAL database (the goal: the drain at least 70% of plain).
// Both insert paths commit each row on its own with the default synchronous
// setting, so a row costs about one flush of the WAL file.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/approval/broker.h"
#include "internal/approval/digest.h"
#include "internal/approval/store.h"
#include "internal/crypto/ed25519.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;

std::string Input4K() {
  std::string cmd(4096 - 16, 'a');
  for (std::size_t i = 0; i < cmd.size(); i += 7) cmd[i] = ' ';
  return R"({"command":")" + cmd + R"("})";
}

IssueRequest Req(int n, const std::string& input) {
  IssueRequest r;
  r.mode = Mode::kHold;
  r.digest_input = DigestInput{"host", "alice", "sess", "claude-code", "Bash", input, "/w", "rule", "pack:1"};
  r.tool_use_id = "tu-" + std::to_string(n);
  r.os_session = "2";
  r.peer = PeerCred{501, 4242, 777, "S"};
  r.wait_ms = 60000;
  return r;
}

void BM_RequestDigest(benchmark::State& state) {
  const std::string input = Input4K();
  DigestInput in{"host", "alice", "sess", "claude-code", "Bash", input, "/w", "rule", "pack:1"};
  for (auto _ : state) benchmark::DoNotOptimize(RequestDigest(in, "0123456789abcdef0123456789abcdef"));
}
BENCHMARK(BM_RequestDigest);

void BM_IssueNewHold(benchmark::State& state) {
  const std::string input = Input4K();
  std::vector<IssueRequest> reqs;
  for (int i = 0; i < 190; ++i) reqs.push_back(Req(i, input));
  auto broker = std::make_unique<Broker>(Config{});
  int n = 0;
  for (auto _ : state) {
    if (n == 190) {
      state.PauseTiming();
      broker = std::make_unique<Broker>(Config{});
      n = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(broker->Issue(reqs[n++]));
  }
}
BENCHMARK(BM_IssueNewHold);

std::shared_ptr<RecordSigner> Signer() {
  std::string seed(crypto::GenerateEd25519Seed()->view());
  std::string pub = *crypto::Ed25519PublicFromSeed(seed);
  return std::make_shared<Ed25519RecordSigner>(seed + pub, pub);
}

std::string FreshDir(int i) {
  auto d = std::filesystem::temp_directory_path() / ("approval-bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

constexpr int kRows = 200;

void BM_DrainInserts(benchmark::State& state) {
  const std::string input = R"({"command":"make deploy"})";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir(round++);
    auto db = DB::Open(dir);
    (*db)->SetRecordSigner(Signer());
    Config c;
    c.store = *db;
    auto broker = std::make_unique<Broker>(std::move(c));
    for (int i = 0; i < kRows; ++i) (void)broker->Issue(Req(i, input));
    state.ResumeTiming();
    broker->Start(task::Background());
    while (broker->Applied() < kRows) std::this_thread::yield();
    state.PauseTiming();
    (void)broker->Shutdown(task::Background());
    broker.reset();
    (void)(*db)->Close();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DrainInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainPreparedInserts(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir(1000 + round++);
    {
      auto db = DB::Open(dir);  // the same schema and WAL mode
      (void)(*db)->Close();
    }
    sqlite3* raw = nullptr;
    sqlite3_open((dir + "/approvals.db").c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, arguments_json, "
                       "server_name, status, created_at, expires_at, dedup_key, digest, nonce, challenge, hold_id, "
                       "console_user, harness, permission_mode, rule_id, policy_hash, cwd, match_class) VALUES (?, "
                       "'sess', 'claude-code', 'Bash', '{\"command\":\"make deploy\"}', 'hook', 'pending', "
                       "'2027-01-15T08:00:00.000000000Z', '2027-01-15T08:01:00.000000000Z', ?, ?, ?, ?, ?, 'alice', "
                       "'claude-code', '', 'rule', 'pack:1', '/w', NULL)",
                       -1, &s, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      const std::string key = "hold:k#" + id;
      const std::string digest(64, static_cast<char>('a' + i % 6));
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, digest.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 4, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 6, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    state.PauseTiming();
    sqlite3_finalize(s);
    sqlite3_close(raw);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainPreparedInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovra::approval

BENCHMARK_MAIN();
