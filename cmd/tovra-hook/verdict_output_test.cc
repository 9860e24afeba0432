#include "cmd/tovra-hook/verdict_output.h"

#include <gtest/gtest.h>

#include "cmd/tovra-hook/hold_answers.h"
#include "cmd/tovra-hook/sanitize.h"
#include "internal/json/document.h"

namespace tovra::hook {
namespace {

hookwire::Verdict Enforce(std::string decision, std::string message = {}, std::vector<std::string> reasons = {}) {
  hookwire::Verdict v;
  v.version = 1;
  v.mode = "enforce";
  v.decision = std::move(decision);
  v.message = std::move(message);
  v.reasons = std::move(reasons);
  return v;
}

TEST(BlockNoticeTest, DefaultSentenceAndReasons) {
  EXPECT_EQ(BlockNoticeText(Enforce("deny")), "Tovra: " + std::string(kDefaultBlockSentence) + "\n");
  EXPECT_EQ(BlockNoticeText(Enforce("deny", "no", {"a", "b"})), "Tovra: no\nTovra: reasons: a, b\n");
}

TEST(ApplyVerdictTest, OnlyAnEnforcedDenyRefuses) {
  BufferIo io;
  DiagBuffer diag;
  diag.Add("late line");
  HookProcess proc;
  proc.io = &io;
  proc.diag = &diag;
  hookwire::Verdict shadow = Enforce("deny");
  shadow.mode = "shadow";
  EXPECT_EQ(ApplyVerdict(proc, shadow), 0);
  EXPECT_EQ(ApplyVerdict(proc, Enforce("allow")), 0);
  EXPECT_EQ(io.err_, "");
  EXPECT_EQ(ApplyVerdict(proc, Enforce("deny", "stop")), 2);
  EXPECT_EQ(io.err_, "Tovra: stop\ntovra-hook: late line\n");
}

TEST(AskRefusalTest, MessageNamesTheCause) {
  const auto v = AskRefusalVerdict("", Enforce("ask", "two words"));
  EXPECT_EQ(v.decision, "deny");
  EXPECT_EQ(v.message,
            "Tovra approval unavailable: broker did not hold. Your organization requires approval for this action. two "
            "words");
  const AskRefusal r = RefuseAsk("claude-code", "broker did not hold", Enforce("ask"));
  ASSERT_TRUE(r.refused);
  EXPECT_EQ(r.primary.code, 2);
  EXPECT_EQ(r.primary.err,
            "Tovra: Tovra approval unavailable: broker did not hold. Your organization requires approval for this "
            "action.\n");
  EXPECT_FALSE(RefuseAsk("claude-code", "x", Enforce("deny")).refused);
}

TEST(HoldAnswersTest, CodexDenyIsJsonOnStdout) {
  const HoldEmit e = CodexDeny(Enforce("deny", "nope"));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
            "\"permissionDecisionReason\":\"Tovra: nope\"}}\n");
  EXPECT_EQ(PlatformDeny("claude-code", Enforce("deny")).code, 2);
}

TEST(HoldAnswersTest, OutcomeSentences) {
  hookwire::ApprovalResult r;
  r.outcome = "expired";
  EXPECT_EQ(HoldOutcomeSentence(1499, r), "Approval timed out after 1 s");
  EXPECT_EQ(HoldOutcomeSentence(1500, r), "Approval timed out after 2 s");
  EXPECT_EQ(HoldOutcomeSentence(-5, r), "Approval timed out after 1 s");
  r.outcome = "denied";
  r.reason = "no_approval_channel";
  r.decided_by = "someone";
  EXPECT_TRUE(HoldOutcomeSentence(0, r).starts_with("Blocked: approval requests"));
  r.reason = "policy";
  r.decided_by = "";
  EXPECT_EQ(HoldOutcomeSentence(0, r), "Blocked by Tovra: policy");
  r.decided_by = "reviewer1";
  EXPECT_EQ(HoldOutcomeSentence(0, r), "Denied by reviewer1 via Tovra");
  r.reason = "";
  r.decided_by = "";
  r.guidance = hookwire::Guidance{"use the staging key", "reviewer2"};
  EXPECT_EQ(HoldOutcomeSentence(0, r),
            "Denied by reviewer2 via Tovra. Reviewer's note (reviewer2): \"use the staging key\"");
  r.guidance.reset();
  r.outcome = "cancelled";
  EXPECT_EQ(HoldOutcomeSentence(0, r), "Approval cancelled: no reason given");
  r.outcome = "approved";
  EXPECT_EQ(HoldOutcomeSentence(0, r), "");
}

TEST(HoldAnswersTest, ResponsesAndFallbackWhenStdoutFails) {
  hookwire::Hold hold{"h1", 5000, "d1"};
  const auto v = Enforce("deny", "blocked");
  HoldWait w;
  w.valid = true;
  w.res = hookwire::ApprovalResult{"approval_result", 1, "h1", "d1", "approved", "", std::nullopt, "", ""};
  EXPECT_EQ(HoldResponse(hold, 5000, v, w), HoldEmit{});
  w.res.outcome = "denied";
  w.res.decided_by = "Tovra: admin";
  const HoldEmit denied = HoldResponse(hold, 5000, v, w);
  EXPECT_EQ(denied.code, 0);
  auto doc = json::Parse(denied.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Find("systemMessage")->String(), "Denied by Tovra\xef\xbf\xbd admin via Tovra");
  EXPECT_EQ(HoldResponse(hold, 5000, v, HoldFailed("x")).code, 2);

  BufferIo io;
  io.out_fails_ = true;
  EXPECT_EQ(WriteHoldEmit(io, denied, OriginalDeny(v)), 2);
  EXPECT_EQ(io.err_, "Tovra: blocked\n");
}

}  // namespace
}  // namespace tovra::hook
