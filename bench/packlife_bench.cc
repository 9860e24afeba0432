// The held-pack judge of one hook frame: a daemon holding a signed 200-rule
// pack against one holding none (the hook round trip's added cost), run
// alternately in one program.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/packlife/active_pack.h"
#include "internal/packlife/pack_test_support.h"

namespace {

using namespace tovra;

std::string Rules200() {
  std::string rules = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) rules += ",";
    rules += R"({"id":"r)" + std::to_string(i) + R"(","title":"t","disposition":"would_block","match":{"command_contains":["tool)" +
             std::to_string(i) + R"( --wipe"],"path_prefixes":["/srv/secret)" + std::to_string(i) + R"(/"]}})";
  }
  return rules + "]";
}

packwire::Event Frame() {
  packwire::Event e;
  e.tool_name = "Bash";
  e.declared_command = "git status --short && ls -la /home/dev/project";
  e.tool_input = R"({"command":"git status --short && ls -la /home/dev/project"})";
  e.cwd = "/home/dev/project";
  e.home = "/home/dev";
  return e;
}

void BM_JudgeFrame(benchmark::State& state) {
  static packlife::testing::TestKey key;
  packlife::ActivePack holder(packlife::HolderOptions{});
  if (state.range(0) == 1) {
    packlife::testing::FakeFetcher f;
    f.next = key.Served(packlife::testing::PackBody("T", 1, "enforce", Rules200()));
    holder.Refresh(&f);
    if (holder.HeldDigest().empty()) state.SkipWithError("pack not adopted");
  }
  const packwire::Event e = Frame();
  for (auto _ : state) {
    auto r = holder.Evaluate(e, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(state.range(0) == 1 ? "200-rule signed pack" : "no pack");
}
BENCHMARK(BM_JudgeFrame)->Arg(0)->Arg(1)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
