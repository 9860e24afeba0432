// The path tests every endpoint file event passes, and the first-sighting
// filter every finding passes.
//   SensitiveTarget / SensitiveShaped: IsSensitiveTarget and
//   IsSensitiveShapedPath over 10,000 paths (the captured sample's shapes and
//   generated ones), beside an RE2::Set of the same needles run on the
//   lower-cased paths (the peer). Goal: no slower than the peer at the median.
//   FirstSighting: EmitDedup::FirstSighting over 4,000 keys beside a
//   mutex-guarded std::unordered_map find-and-insert of the same keys (the
//   floor). Goal: within 2x of the floor.
// Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/divergence/filter.h"
#include "internal/divergence/path_tests.h"

namespace {

using tovra::divergence::Lower;

std::vector<std::string> Paths() {
  // Shapes of the captured sample (its transcript and project paths) and of
  // what agents touch.
  static const char* const kShapes[] = {
      "/Users/dev/.claude/projects/-Users-dev-project/48aeeeac-c00a-438e-b380-9ea2606c380b.jsonl",
      "/Users/dev/project/out.txt",
      "/Users/dev/project/src/internal/module%d/file%d.go",
      "/Users/dev/project/node_modules/pkg%d/index%d.js",
      "/Users/dev/.ssh/id_ed25519_%d%d",
      "/Users/dev/app%d/.env.production%d",
      "/private/tmp/tmp.Ab%dCd%d",
      "/Users/dev/Library/Caches/com.app%d/cache%d.db",
      "/Users/dev/project/.git/hooks/pre-commit%d.sample%d",
      "/etc/cron.d/job%d%d",
      "/Users/dev/.aws/config%d%d",
      "/Users/dev/project/docs/CLAUDE%d.md%d",
  };
  std::vector<std::string> out;
  char buf[256];
  for (int i = 0; out.size() < 10000; ++i) {
    const char* shape = kShapes[i % (sizeof kShapes / sizeof kShapes[0])];
    std::snprintf(buf, sizeof buf, shape, i % 97, i);
    out.emplace_back(buf);
  }
  return out;
}

const std::vector<std::string>& CorpusPaths() {
  static const std::vector<std::string> paths = Paths();
  return paths;
}

std::unique_ptr<re2::RE2::Set> NeedleSet(bool shaped) {
  const tovra::divergence::TargetLists lists = tovra::divergence::SensitiveTargetLists();
  std::vector<std::string> needles = lists.sensitive;
  needles.insert(needles.end(), lists.persistence.begin(), lists.persistence.end());
  if (shaped) {
    for (const char* n : {"/.claude/.credentials.json", "/.claude.json", "/.claude/hooks/", "/.claude/mcp.json",
                          "claude.md", "claude.local.md", "agents.md", ".mcp.json", "/.codex/auth.json",
                          "/.codex/config.toml", "/.cursor/mcp.json", "/.gemini/settings.json",
                          "/.config/gh/hosts.yml"}) {
      needles.emplace_back(n);
    }
  }
  auto set = std::make_unique<re2::RE2::Set>(re2::RE2::DefaultOptions, re2::RE2::UNANCHORED);
  for (const std::string& n : needles) set->Add(re2::RE2::QuoteMeta(n), nullptr);
  set->Compile();
  return set;
}

void BM_SensitiveTarget(benchmark::State& state) {
  const auto& paths = CorpusPaths();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) hits += tovra::divergence::IsSensitiveTarget(p) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_SensitiveTarget)->Unit(benchmark::kMicrosecond);

void BM_SensitiveShaped(benchmark::State& state) {
  const auto& paths = CorpusPaths();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) hits += tovra::divergence::IsSensitiveShapedPath(p) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_SensitiveShaped)->Unit(benchmark::kMicrosecond);

void PeerSet(benchmark::State& state, bool shaped) {
  const auto& paths = CorpusPaths();
  const auto set = NeedleSet(shaped);
  std::vector<int> matched;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      matched.clear();
      hits += set->Match(Lower(p), &matched) ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
void BM_PeerRE2SetTarget(benchmark::State& state) { PeerSet(state, false); }
void BM_PeerRE2SetShaped(benchmark::State& state) { PeerSet(state, true); }
BENCHMARK(BM_PeerRE2SetTarget)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerRE2SetShaped)->Unit(benchmark::kMicrosecond);

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) {
    keys.push_back(tovra::divergence::DedupKey({"8f0c2a64-session", "path_mismatch", "FILE_WRITE",
                                                "/Users/dev/project/f.txt", "/Users/dev/project/g" + std::to_string(i)}));
  }
  return keys;
}

void BM_FirstSighting(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  tovra::divergence::EmitDedup filter(std::chrono::minutes(15));
  auto at = std::chrono::system_clock::now();
  std::size_t first = 0, i = 0;
  for (auto _ : state) {
    first += filter.FirstSighting(keys[i], at) ? 1 : 0;
    i = (i + 1) % keys.size();
  }
  benchmark::DoNotOptimize(first);
}
BENCHMARK(BM_FirstSighting);

void BM_FloorMutexMap(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  std::mutex mu;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen;
  auto at = std::chrono::system_clock::now();
  std::size_t first = 0, i = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      auto it = seen.find(keys[i]);
      if (it == seen.end()) {
        seen.emplace(keys[i], at);
        ++first;
      }
    }
    i = (i + 1) % keys.size();
  }
  benchmark::DoNotOptimize(first);
}
BENCHMARK(BM_FloorMutexMap);

}  // namespace

BENCHMARK_MAIN();
