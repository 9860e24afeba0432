// Cost of one cloud-policy evaluation: every hook frame and proxied tool call
// pays it, from several threads at once.
//
// Release build (build-rel), medians of 3 repetitions, wall time per
// evaluation, 2026-12-27. BM_EvaluateConstraints/N walks N policies of 10
// constrained rules; the evaluator that parsed every rule's constraint text
// at each evaluation and the one that parses them when the list is installed
// ran back to back:
//                                         parse each time   parsed at install
//   BM_EvaluateConstraints/1/threads:1           7047 ns             723 ns
//   BM_EvaluateConstraints/1/threads:4           1908 ns             337 ns
//   BM_EvaluateConstraints/10/threads:1         65364 ns            7913 ns
//   BM_EvaluateConstraints/10/threads:4         15021 ns            2127 ns
//   BM_EvaluateConstraints/20/threads:1        129643 ns            9468 ns
//   BM_EvaluateConstraints/20/threads:4         29375 ns            3992 ns
// load average (/proc/loadavg) 9.55 9.34 6.66 before the first run, 9.31
// 9.29 6.68 between them and 14.00 10.32 7.06 after the second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/cloud/enforcer.h"

namespace {

using tovra::cloud::CloudPolicy;
using tovra::cloud::Enforcer;
using tovra::cloud::PolicyRule;

// policies x rules, none of which match the evaluated call, so the walk is full.
Enforcer& Loaded(int policies, int rules, bool constrained) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Enforcer>> cache;
  auto& slot = cache[{policies, rules, constrained}];
  if (!slot) {
    slot = std::make_unique<Enforcer>("");
    std::vector<CloudPolicy> list;
    for (int p = 0; p < policies; ++p) {
      CloudPolicy cp;
      cp.id = fmt::format("p{}", p);
      cp.enabled = true;
      cp.priority = p;
      for (int r = 0; r < rules; ++r) {
        PolicyRule rule;
        rule.tool = r % 2 == 0 ? "Bash" : "mcp__*";
        rule.agent = "*";
        rule.action = "block";
        if (constrained) {
          rule.constraints = R"({"timeout":{"max":600},"mode":{"in":["read","list"]}})";
        } else {
          rule.conditions = {fmt::format("needle-{}-{}", p, r), "rm -rf /"};
        }
        cp.rules.push_back(rule);
      }
      list.push_back(std::move(cp));
    }
    (void)slot->Update(std::move(list), "bench");
  }
  return *slot;
}

const std::string kArgs =
    R"({"command":"git status && ls -la /home/dev/project/src","timeout":60,"mode":"read","description":"List files"})";

void BM_EvaluateConditions(benchmark::State& state) {
  Enforcer& e = Loaded(static_cast<int>(state.range(0)), 10, false);
  for (auto _ : state) benchmark::DoNotOptimize(e.Evaluate("Bash", "claude-code", kArgs));
}
BENCHMARK(BM_EvaluateConditions)->Arg(1)->Arg(10)->Arg(100)->ThreadRange(1, 4);

void BM_EvaluateConstraints(benchmark::State& state) {
  Enforcer& e = Loaded(static_cast<int>(state.range(0)), 10, true);
  for (auto _ : state) benchmark::DoNotOptimize(e.Evaluate("Bash", "claude-code", kArgs));
}
BENCHMARK(BM_EvaluateConstraints)->Arg(1)->Arg(10)->Arg(20)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
