#include "pkg/hookwire/verdict.h"

#include <gtest/gtest.h>

#include "pkg/hookwire/approval.h"

namespace tovra::hookwire {
namespace {

TEST(Verdict, DefaultVerdictBytes) {
  EXPECT_EQ(*MarshalVerdict(Allow()), R"({"version":1,"mode":"shadow","decision":"allow"})");
  EXPECT_FALSE(Allow().ShouldBlock());
  EXPECT_FALSE(Allow().ShouldAsk());
}

TEST(Verdict, FullVerdictGoldenBytesAndRoundTrip) {
  Verdict v;
  v.version = 1;
  v.mode = "enforce";
  v.decision = "deny";
  v.reasons = {"r1", "evaluator_timeout"};
  v.message = "no <way>";
  v.scope_signals = {"s"};
  v.notices = {Notice{"network", "", "blocked", "", 0, 17}};
  v.hold = Hold{"h1", 3000, "d1"};
  v.guidance = Guidance{"try", "ops"};
  const std::string want =
      R"({"version":1,"mode":"enforce","decision":"deny","reasons":["r1","evaluator_timeout"],)"
      R"("message":"no \u003cway\u003e","scope_signals":["s"],)"
      R"("notices":[{"lane":"network","summary":"blocked","at_unix":17}],)"
      R"("hold":{"id":"h1","wait_ms":3000,"digest":"d1"},"guidance":{"text":"try","by":"ops"}})";
  auto got = MarshalVerdict(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  Verdict back;
  ASSERT_TRUE(UnmarshalVerdict(*got, &back));
  EXPECT_EQ(back, v);

  Verdict nulls = v;
  ASSERT_TRUE(UnmarshalVerdict(R"({"hold":null,"guidance":null,"notices":null})", &nulls));
  EXPECT_FALSE(nulls.hold.has_value());
  EXPECT_FALSE(nulls.guidance.has_value());
  EXPECT_TRUE(nulls.notices.empty());
}

TEST(Verdict, DecodeErrorsNameWhatWasExpected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"notices":{}})", "json: cannot decode object into the field Verdict.notices of type list of notices"},
      {R"({"hold":[]})", "json: cannot decode array into the field Verdict.hold of type hold"},
      {R"({"guidance":1})", "json: cannot decode number 1 into the field Verdict.guidance of type guidance"},
  };
  for (const auto& [body, text] : cases) {
    Verdict v;
    auto st = UnmarshalVerdict(body, &v);
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().Text(), text) << body;
  }
}

TEST(Verdict, BlockAndAskTable) {
  struct Case {
    std::int64_t version;
    std::string mode, decision;
    bool block, ask;
  };
  const std::vector<Case> cases = {
      {1, "enforce", "deny", true, false},   {1, "enforce", "ask", false, true},
      {1, "enforce", "allow", false, false}, {1, "shadow", "deny", false, false},
      {1, "shadow", "ask", false, false},    {0, "enforce", "deny", false, false},
      {2, "enforce", "deny", false, false},  {2, "enforce", "ask", false, false},
      {1, "ENFORCE", "deny", false, false},  {1, "enforce", "Deny", false, false},
      {1, "", "deny", false, false},         {1, "enforce", "block", false, false},
  };
  for (const auto& c : cases) {
    Verdict v;
    v.version = c.version;
    v.mode = c.mode;
    v.decision = c.decision;
    EXPECT_EQ(v.ShouldBlock(), c.block) << c.version << c.mode << c.decision;
    EXPECT_EQ(v.ShouldAsk(), c.ask) << c.version << c.mode << c.decision;
  }
}

TEST(Verdict, InternalFailureReasonTakesTheFirstInVerdictOrder) {
  Verdict v;
  EXPECT_EQ(InternalFailureReason(v), "");
  v.reasons = {"x", "daemon_internal_failure", "evaluator_panic"};
  EXPECT_EQ(InternalFailureReason(v), "daemon_internal_failure");
  v.reasons = {"Evaluator_panic"};
  EXPECT_EQ(InternalFailureReason(v), "");
}

TEST(Hold, Valid) {
  struct Case {
    Hold h;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"a", 1, "d"}, true},
      {{"", 1, "d"}, false},
      {{"a", 0, "d"}, false},
      {{"a", -5, "d"}, false},
      {{"a", 1, ""}, false},
      {{std::string(64, 'i'), 1, std::string(128, 'd')}, true},
      {{std::string(65, 'i'), 1, "d"}, false},
      {{"a", 1, std::string(129, 'd')}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h.Valid(), c.valid) << c.h.id.size() << " " << c.h.digest.size();
  EXPECT_FALSE(HoldValid(std::nullopt));
  EXPECT_TRUE(HoldValid(Hold{"a", 1, "d"}));
}

TEST(Approval, GoldenBytes) {
  EXPECT_EQ(*MarshalApprovalWait(NewApprovalWait("h1", "d1", 25000)),
            R"({"type":"approval_wait","v":1,"hold_id":"h1","digest":"d1","budget_ms":25000})");
  ApprovalResult r{"approval_result", 1, "h1", "d1", "approved", "", std::nullopt, "", ""};
  EXPECT_EQ(*MarshalApprovalResult(r),
            R"({"type":"approval_result","v":1,"hold_id":"h1","digest":"d1","outcome":"approved"})");
  r.reason = "ok";
  r.guidance = Guidance{"t", "b"};
  r.decided_by = "alice";
  r.method = "tray";
  const std::string full =
      R"({"type":"approval_result","v":1,"hold_id":"h1","digest":"d1","outcome":"approved","reason":"ok",)"
      R"("guidance":{"text":"t","by":"b"},"decided_by":"alice","method":"tray"})";
  EXPECT_EQ(*MarshalApprovalResult(r), full);
  ApprovalResult back;
  ASSERT_TRUE(UnmarshalApprovalResult(full, &back));
  EXPECT_EQ(back, r);
  ApprovalWait w;
  ASSERT_TRUE(UnmarshalApprovalWait(*MarshalApprovalWait(NewApprovalWait("h", "d", 5)), &w));
  EXPECT_EQ(w, NewApprovalWait("h", "d", 5));
}

TEST(Approval, ValidForAndApprovedFor) {
  const Hold hold{"h1", 100, "d1"};
  auto result = [](std::string type, std::int64_t v, std::string id, std::string digest, std::string outcome) {
    return ApprovalResult{std::move(type), v, std::move(id), std::move(digest), std::move(outcome), "", {}, "", ""};
  };
  struct Case {
    ApprovalResult r;
    Hold h;
    bool valid, approved;
  };
  const std::vector<Case> cases = {
      {result("approval_result", 1, "h1", "d1", "approved"), hold, true, true},
      {result("approval_result", 1, "h1", "d1", "denied"), hold, true, false},
      {result("approval_result", 1, "h1", "d1", "expired"), hold, true, false},
      {result("approval_result", 1, "h1", "d1", "cancelled"), hold, true, false},
      {result("approval_result", 1, "h1", "d1", "Approved"), hold, false, false},
      {result("approval_wait", 1, "h1", "d1", "approved"), hold, false, false},
      {result("approval_result", 2, "h1", "d1", "approved"), hold, false, false},
      {result("approval_result", 1, "h2", "d1", "approved"), hold, false, false},
      {result("approval_result", 1, "h1", "d2", "approved"), hold, false, false},
      {result("approval_result", 1, "", "d1", "approved"), Hold{"", 100, "d1"}, false, false},
      {result("approval_result", 1, "h1", "", "approved"), Hold{"h1", 100, ""}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].r.ValidFor(cases[i].h), cases[i].valid) << i;
    EXPECT_EQ(cases[i].r.ApprovedFor(cases[i].h), cases[i].approved) << i;
  }
  EXPECT_FALSE(cases[0].r.ValidFor(std::optional<Hold>{}));
  EXPECT_TRUE(cases[0].r.ApprovedFor(std::optional<Hold>{hold}));
  EXPECT_TRUE(KnownOutcome("expired"));
  EXPECT_FALSE(KnownOutcome("timeout"));
}

}  // namespace
}  // namespace tovra::hookwire
