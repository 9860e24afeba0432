// Many threads through the hub's one masker, classification engine, risk
// engine and risk session tracker at once, driving the daemon functions the
// lanes call. Every masked result must equal the one computed alone; the
// thread sanitiser (and ASan in CI) watch the shared state.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/cloud/event.h"
#include "internal/daemon/capture_cmd.h"
#include "internal/daemon/classify_labels.h"
#include "internal/daemon/exec_argv_egress.h"
#include "internal/daemon/hub_masking_fixture.h"
#include "internal/risk/engine.h"
#include "internal/risk/session_tracker.h"

namespace tovra::daemon {
namespace {

using MaskingConcurrencyTest = HubMaskingFixture;

// One round of every egress path over fixed inputs, as one text per path.
struct Round {
  std::vector<std::string> outputs;
};

class Workload {
 public:
  Workload(const DaemonApp& app, const classify::Engine* engine) : app_(app), engine_(engine) {}

  Round Run(int variant) const {
    const std::string token = "tovin_" + std::string(32, static_cast<char>('A' + variant % 20));
    const std::string bearer = fmt::format("ghp_R8xk2vQw9LmN4pT7zY1aB3cD5eF6gH0iJ2k{}", variant % 10);
    Round r;
    auto add = [&r](std::string s) { r.outputs.push_back(std::move(s)); };

    LabelMap hook{{"declared_command", "deploy --key " + token + " " + std::string(3000 + variant, 'a')},
                  {"cwd", "/work/" + token}};
    ContentLabelsResult labels = app_.MaskContentLabels(hook, HookContentLabels());
    for (const auto& [k, v] : labels.labels) add(k + "=" + v);

    LabelMap cap;
    const std::string capture_line =
        fmt::format("curl -H 'Authorization: Bearer {}' https://u:{}@x.example/{} | jq .", bearer, token, variant);
    app_.PutCommandCapture(cap, {"Bash", nullptr, capture_line, "/w", false, 2048});
    for (const auto& [k, v] : cap) add(k + "=" + v);

    EgressArgv e = app_.ExecArgvEgress({"tool", "--password", "hunter2-" + std::to_string(variant), "use " + token});
    LabelMap ev;
    e.StampLabels(ev);
    for (const auto& a : e.args) add(a);
    for (const auto& [k, v] : ev) add(k + "=" + v);

    cloud::TovraEvent event;
    event.arguments = fmt::format(R"({{"k":"{}","n":{}}})", token, variant);
    event.result = "export AWS_SECRET_ACCESS_KEY=" + bearer;
    event.labels = {{"tool", "Bash"}};
    cloud::TovraEvent masked = app_.MaskEventContent(event);
    add(masked.arguments);
    add(masked.result);
    for (const auto& [k, v] : masked.labels) add(k + "=" + v);

    LabelMap one;
    add(app_.ClassifyAndMaskOne(&one, "token " + token));

    const argvmask::Masker m = app_.ExecArgvMasker();
    add(m.Command(fmt::format("IFS=$'\\x41' ; mysql --password={} -e 'select {}' <<EOF\n{}\nEOF", token, variant,
                              bearer)));
    add(m.Script(fmt::format("#!/bin/sh\nexport GITHUB_TOKEN={}\ngit push https://me:{}@example.com/r\n", bearer,
                             token)));
    argvmask::Result argv = m.Argv({"psql", "-p", token, fmt::format("--url=postgres://a:{}@h/db", bearer)});
    for (const auto& a : argv.args) add(a);

    cloud::TovraEvent built = BuildMaskedToolCallEvent(
        engine_, true, nullptr,
        ToolCallContent{fmt::format(R"({{"command":"echo {}"}})", token), std::string(12000 + variant, 'r')},
        [](const ToolCallContent& c) {
          cloud::TovraEvent t;
          t.arguments = c.arguments;
          t.result = c.result;
          return t;
        });
    add(built.arguments);
    add(built.result);
    return r;
  }

 private:
  const DaemonApp& app_;
  const classify::Engine* engine_;
};

TEST_F(MaskingConcurrencyTest, ManyThreadsThroughOneMaskerEngineAndTracker) {
  auto app = Build(R"({"risk": {"flag": 40, "keywords": [{"pattern": "drop\\s+table", "boost": 20}]}})");
  ASSERT_NE(app, nullptr);
  DaemonParts& parts = app->parts();
  ASSERT_NE(parts.argv_masker, nullptr);
  ASSERT_NE(parts.risk_engine, nullptr);
  ASSERT_NE(parts.risk_sessions, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  constexpr int kVariants = 4;
  const Workload work(*app, parts.classify_engine.get());
  std::vector<Round> alone;
  for (int v = 0; v < kVariants; ++v) alone.push_back(work.Run(v));

  std::atomic<int> mismatches{0};
  std::atomic<int> bad_scores{0};
  std::mutex first_mu;
  std::string first;
  risk::Engine& engine = *parts.risk_engine;
  risk::SessionTracker& sessions = *parts.risk_sessions;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int v = (t + i) % kVariants;
        const Round got = work.Run(v);
        if (got.outputs != alone[v].outputs) {
          mismatches.fetch_add(1);
          std::lock_guard l(first_mu);
          if (first.empty()) first = fmt::format("thread {} round {} variant {}", t, i, v);
        }
        // Scoring with one shared subject and one per thread, through the
        // shared session tracker and the engine's behaviour tracker.
        risk::EventContext ctx;
        ctx.agent_id = t % 2 == 0 ? "shared-agent" : fmt::format("agent-{}", t);
        ctx.session_id = "s";
        ctx.preceding_actions = {"Read", "Bash"};
        const std::string args = fmt::format(R"({{"command":"psql -c 'drop table t{}'","file_path":"/etc/shadow"}})", i);
        const std::string_view tool = i % 3 == 0 ? "Task" : "Bash";
        sessions.Record(ctx.agent_id, tool);
        const risk::Score s = engine.ScoreWithContext(tool, args, ctx.agent_id, &ctx, &sessions);
        if (s.value < 0 || s.value > 100 || s.level.empty()) bad_scores.fetch_add(1);
        (void)engine.Evaluate(s);
        (void)engine.ShouldRevoke(ctx.agent_id);
        (void)sessions.Recent(ctx.agent_id);
        (void)sessions.DetectDelegationBurst(ctx.agent_id);
        (void)sessions.ActionRate("shared-agent");
        (void)sessions.TemporalCorrelation("shared-agent", ctx.agent_id);
        if (i % 5 == 0) sessions.Sweep();
      }
    });
  }
  threads.clear();
  sessions.Stop();
  EXPECT_EQ(mismatches.load(), 0) << first;
  EXPECT_EQ(bad_scores.load(), 0);
  EXPECT_GE(sessions.Size(), 1u);
}

}  // namespace
}  // namespace tovra::daemon
