// The cloud lane's two hot paths: the legacy evaluator answering a tool call
// against an organisation's policy set of 200 rules, and the encoding of a
// 500-event upload batch. No goal of their own. Figures: bench/RESULTS.md.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/cloud/enforcer.h"
#include "internal/cloud/event.h"
#include "internal/cloud/event_json.h"

namespace {

using tovra::cloud::CloudPolicy;
using tovra::cloud::EncodeEventBatch;
using tovra::cloud::Enforcer;
using tovra::cloud::EventTime;
using tovra::cloud::PolicyRule;
using tovra::cloud::RiskScore;
using tovra::cloud::TovraEvent;

constexpr int kPolicies = 20;
constexpr int kRulesPerPolicy = 10;  // 200 rules in all
constexpr int kBatch = 500;

// A policy set shaped like an organisation's: rules over several tools and
// agents, most with conditions, some with argument constraints. With
// last_applies false no rule applies to the evaluated call, so the walk is
// full; otherwise only the very last rule of the lowest policy applies.
std::unique_ptr<Enforcer> PolicySet(bool last_applies) {
  auto e = std::make_unique<Enforcer>("");
  static const char* const kTools[] = {"Bash", "mcp__github__*", "Write", "Edit", "WebFetch", "Bash"};
  static const char* const kAgents[] = {"*", "claude-code", "codex*", "*"};
  std::vector<CloudPolicy> list;
  for (int p = 0; p < kPolicies; ++p) {
    CloudPolicy cp;
    cp.id = fmt::format("pol-{:03}", p);
    cp.org_id = "org-bench";
    cp.name = fmt::format("policy {}", p);
    cp.enabled = true;
    cp.priority = kPolicies - p;
    for (int r = 0; r < kRulesPerPolicy; ++r) {
      PolicyRule rule;
      rule.id = fmt::format("rule-{}-{}", p, r);
      rule.tool = kTools[(p + r) % 6];
      rule.agent = kAgents[r % 4];
      rule.action = r % 3 == 0 ? "block" : "ask";
      if (r % 4 == 3) {
        rule.constraints = R"({"timeout":{"max":600},"run_in_background":{"not_in":[true]}})";
      } else {
        rule.conditions = {fmt::format("curl http://exfil-{}-{}.example", p, r), "rm -rf /", "chmod 777 /etc"};
      }
      cp.rules.push_back(std::move(rule));
    }
    list.push_back(std::move(cp));
  }
  if (last_applies) {
    PolicyRule& last = list.back().rules.back();
    last.tool = "Bash";
    last.agent = "*";
    last.constraints.clear();
    last.conditions = {"npm test"};
  }
  (void)e->Update(std::move(list), "bench");
  return e;
}

const std::string kToolCall =
    R"({"command":"cd /home/dev/project && npm test -- --coverage 2>&1 | tail -50","timeout":120,)"
    R"("description":"Run the test suite with coverage","run_in_background":false})";

void BM_EvaluateLegacy200Rules(benchmark::State& state) {
  static const auto none = PolicySet(false);
  static const auto last = PolicySet(true);
  const Enforcer& e = state.range(0) == 0 ? *none : *last;
  // The rule that applies: none, or the last one.
  const std::string want = state.range(0) == 0 ? "" : fmt::format("rule-{}-{}", kPolicies - 1, kRulesPerPolicy - 1);
  if (auto got = e.Evaluate("Bash", "claude-code", kToolCall); got.rule_id != want) {
    state.SkipWithError(fmt::format("rule {:?} applies instead of {:?}", got.rule_id, want).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(e.Evaluate("Bash", "claude-code", kToolCall));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "no rule applies" : "last rule applies");
}
BENCHMARK(BM_EvaluateLegacy200Rules)->Arg(0)->Arg(1);

// Tool calls as the hook lane reports them: arguments and a result of a few
// hundred bytes, a risk score, labels, session and process facts.
std::vector<TovraEvent> Batch() {
  std::vector<TovraEvent> events;
  events.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    TovraEvent e;
    e.schema_version = tovra::cloud::kSchemaVersion;
    e.event_id = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", 0x0c1d2e3f0000 + i);
    e.org_id = "org-5f3c2a";
    e.machine_id = "m-8d1e4b7a9c";
    e.timestamp = EventTime{1717000000 + i, 123456789, 0};
    e.source = i % 5 == 0 ? "proxy" : "hook";
    e.agent_id = "agent-claude-code-7";
    e.session_id = fmt::format("sess-{:04}", i / 50);
    e.parent_action_id = i > 0 ? fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", 0x0c1d2e3f0000 + i - 1) : "";
    e.platform = "claude-code";
    e.action_type = i % 7 == 0 ? "MCP_TOOL_CALL" : "TOOL_CALL";
    e.tool_name = i % 7 == 0 ? "mcp__github__create_pull_request" : "Bash";
    e.mcp_server = i % 7 == 0 ? "github" : "";
    e.arguments = fmt::format(
        R"({{"command":"cd /home/dev/project && git diff --stat HEAD~{} && npm test -- --grep \"<auth & session>\"",)"
        R"("timeout":120000,"description":"Show the diff and run the auth tests"}})",
        i % 9);
    e.result =
        R"({"stdout":"  src/auth/session.ts | 42 +++++---\n  2 files changed, 30 insertions(+), 12 deletions(-)\n)"
        R"(PASS  test/auth.test.ts (4.2 s)\n","stderr":"","exit_code":0,"interrupted":false})";
    e.risk_score = RiskScore{0.12 + i % 10 / 100.0, 0.1, 0.05, 0, 1.0, {"shell.network"}, "shell with test runner"};
    e.decision = i % 50 == 0 ? "BLOCK" : "ALLOW";
    if (i % 50 == 0) e.triggered_rules = {"rule-3-0"};
    e.canonical_key = "bash:git-diff+npm-test";
    e.scoring_source = "local";
    e.capabilities = {"exec", "fs.read"};
    e.confidence_band = "NORMAL";
    e.parent_pid = 41000 + i % 13;
    e.working_dir = "/home/dev/project";
    e.session_name = "auth refactor";
    e.model = "claude-sonnet-4";
    e.environment = "development";
    e.labels = {{"team", "platform"}, {"repo", "github.com/acme/project"}, {"ci", "false"}};
    events.push_back(std::move(e));
  }
  return events;
}

void BM_EncodeEventBatch500(benchmark::State& state) {
  const std::vector<TovraEvent> events = Batch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto batch = EncodeEventBatch(events);
    if (batch.encoded != events.size()) {
      state.SkipWithError("an event was refused");
      return;
    }
    bytes = batch.json.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeEventBatch500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
