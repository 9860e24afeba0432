#include "internal/daemon/approval_step_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/daemon/approval_wiring.h"
#include "internal/hookverdict/approval_step.h"
#include "internal/hookverdict/shapes.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

hookwire::Event HeldFrame() {
  hookwire::Event e;
  e.platform = "claude-code";
  e.tool_name = "Bash";
  e.tool_input = R"({"command":"rm -rf build"})";
  e.tool_use_id = "tu-1";
  e.hold_budget_ms = 60000;
  return e;
}

TEST(ApprovalStepFor, OnlyWhileTheBrokerIsLive) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  std::filesystem::create_directories(dir);
  auto pipeline = std::make_shared<hookverdict::Pipeline>(hookverdict::PipelineOptions{});
  auto rt = std::make_shared<ApprovalBrokerRuntime>(dir, [] { return nullptr; });
  const hookadmit::HookPeer peer;
  EXPECT_FALSE(ApprovalStepFor(rt, pipeline, true, nullptr, nullptr, peer));
  rt->Start(task::Background());
  ASSERT_TRUE(rt->live());
  hookverdict::ApprovalStep step = ApprovalStepFor(rt, pipeline, true, nullptr, nullptr, peer);
  ASSERT_TRUE(step);

  // Without a record signer nothing can be held: the refusal names it.
  hooklistener::PackFinding f;
  f.res.action = "require_approval";
  f.res.rule_id = "R1";
  const hookwire::Verdict ask = hookverdict::EnforcedAsk({"policy_pack"}, "ask");
  const hookwire::Verdict v = step(&f, HeldFrame(), hookwire::Allow(), ask);
  EXPECT_EQ(v.decision, "deny");
  EXPECT_EQ(v.mode, "enforce");
  EXPECT_EQ(v.message, hookverdict::UnavailableMessage("this machine has no record signer for approvals"));
  EXPECT_EQ(f.approval, "approval_unavailable");
  EXPECT_FALSE(v.hold);

  rt->Stop();
  EXPECT_FALSE(rt->live());
  EXPECT_FALSE(ApprovalStepFor(rt, pipeline, true, nullptr, nullptr, peer));
}

TEST(ApprovalStepFor, DisabledBrokerNeverGoesLive) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  std::filesystem::create_directories(dir);
  auto rt = std::make_shared<ApprovalBrokerRuntime>(dir, [] { return nullptr; });
  approval::runtime::Settings s;
  s.enabled = false;
  rt->SetSettings(s);
  rt->Start(task::Background());
  EXPECT_FALSE(rt->live());
  EXPECT_EQ(rt->broker(), nullptr);
  rt->Stop();
}

}  // namespace
}  // namespace tovra::daemon
