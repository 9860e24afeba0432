// Cost of one cloud-policy evaluation: every hook frame and proxied tool call
// pays it, from several threads at once. BM_EvaluateConstraints/N walks N
// policies of 10 constrained rules. Figures: bench/RESULTS.md.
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
