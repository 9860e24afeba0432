// Hook-command recognition runs for every entry of every agent settings file
// on every onboarding, coverage and self-repair pass, and in the daemon's
// periodic coverage scans. Its patterns are compiled once and a wrapper
// script costs one bounded read of at most 64 KiB; these benchmarks show
// what one entry costs in each shape, what one Claude Code settings merge
// costs, and what turning Codex's hook list into lanes costs (no goal of
// their own). Figures: bench/RESULTS.md.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/codexhooks/probe.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/codex_trust.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/onboard/recognize.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::bench {
namespace {

struct Fixture {
  testutil::TempEnv env;
  std::string hook;
  std::string small_script;
  std::string capped_script;
  Fixture() {
    paths::ResetCacheForTest();
    hook = paths::TovraHookBinary();
    small_script = env.Path("home/bin/guard.sh").string();
    std::string body = "#!/bin/sh\nset -eu\n";
    while (body.size() < 4096) body += "# a comment line that a wrapper script might carry for its reader\n";
    testutil::WriteFile(small_script, body + hook + " --claude --enforce\n");
    capped_script = env.Path("home/bin/big.sh").string();
    std::string big = "#!/bin/sh\n";
    while (big.size() < 70000) big += "# padding padding padding padding padding padding padding padding\n";
    testutil::WriteFile(capped_script, big + hook + " --claude --enforce\n");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_CarriesVerdictDirect(benchmark::State& state) {
  const std::string command = F().hook + " --claude --enforce";
  for (auto _ : state) benchmark::DoNotOptimize(onboard::CommandCarriesVerdict(command));
}
BENCHMARK(BM_CarriesVerdictDirect);

void BM_CarriesVerdictRedirected(benchmark::State& state) {
  const std::string command = F().hook + " --claude --enforce > /tmp/tovra.log 2>&1 || true";
  for (auto _ : state) benchmark::DoNotOptimize(onboard::CommandCarriesVerdict(command));
}
BENCHMARK(BM_CarriesVerdictRedirected);

void BM_CarriesVerdictWrapper4KiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(onboard::CommandCarriesVerdict(F().small_script));
}
BENCHMARK(BM_CarriesVerdictWrapper4KiB);

void BM_CarriesVerdictScriptAtCap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(onboard::CommandCarriesVerdict(F().capped_script));
}
BENCHMARK(BM_CarriesVerdictScriptAtCap);

void BM_CursorCarriesVerdictPiped(benchmark::State& state) {
  const std::string command = "FOO=1 exec " + F().hook + " --cursor | tee /tmp/x";
  for (auto _ : state) benchmark::DoNotOptimize(onboard::CursorCommandCarriesVerdict(command));
}
BENCHMARK(BM_CursorCarriesVerdictPiped);

// A settings file as a user keeps it, already onboarded: the pass a daemon's
// self-repair makes when nothing changed.
void BM_MergeClaudeSettingsUnchanged(benchmark::State& state) {
  const std::string user = R"js({"model": "opus", "env": {"MY_TOKEN_FILE": "/home/u/.tok"},
    "permissions": {"allow": ["Bash(ls:*)", "Bash(git status:*)", "Read(**)"]},
    "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/usr/bin/true"}]}]}})js";
  auto merged = onboard::MergeClaudeSettings(user, "http://127.0.0.1:4317");
  if (!merged) {
    state.SkipWithError("merge failed");
    return;
  }
  const std::string settled = merged->bytes;
  for (auto _ : state) {
    auto again = onboard::MergeClaudeSettings(settled, "http://127.0.0.1:4317");
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * settled.size()));
}
BENCHMARK(BM_MergeClaudeSettingsUnchanged);

void BM_CodexLanesFromHookList(benchmark::State& state) {
  std::vector<codexhooks::HookEntry> list;
  for (const auto& [event, matcher] : onboard::CodexHookRegistrations()) {
    codexhooks::HookEntry e;
    e.event_name = std::string(event);
    e.command = F().hook + " --claude --platform codex --enforce";
    e.trust_status = "untrusted";
    e.enabled = true;
    list.push_back(e);
    e.command = "/usr/local/bin/recorder";
    list.push_back(e);
  }
  for (auto _ : state) {
    onboard::LaneCoverage lanes;
    onboard::ApplyCodexHookEntries(lanes, list);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_CodexLanesFromHookList);

}  // namespace
}  // namespace tovra::bench

BENCHMARK_MAIN();
