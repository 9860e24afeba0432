#include "internal/kernelpolicy/auth_report.h"

#include <gtest/gtest.h>

#include "internal/json/document.h"

namespace tovra::kernelpolicy {
namespace {

TEST(AuthReport, DecodesWhatTheDaemonReadsAndWritesBackTheSame) {
  const std::string in =
      R"({"armed":true,"serial":12,"generation":3,"events":["open"],"selectors":2,"rules":4,"refused":1,)"
      R"("decisions":100,"denies":2,"allow_on_doubt":1,"allow_untracked":5,"slow_decisions":0,"max_decision_us":900,)"
      R"("failed_response":0,"policy_frames_rejected":1,"exec_warden":"shadow","exec_degraded_allow":3})";
  auto doc = json::Parse(in);
  ASSERT_TRUE(doc);
  AuthReport r;
  ASSERT_TRUE(AuthReportFields(&r).Decode(doc->Root()));
  EXPECT_TRUE(r.armed);
  EXPECT_EQ(r.serial, 12);
  EXPECT_EQ(r.generation, 3u);
  EXPECT_EQ(r.frames_rejected, 1u);
  EXPECT_EQ(r.exec_warden, "shadow");
  EXPECT_EQ(r.exec_degraded_allow, 3u);
  auto out = MarshalAuthReport(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(AuthReport, WrongTypeFailsTheRecord) {
  auto doc = json::Parse(R"({"armed":"yes"})");
  ASSERT_TRUE(doc);
  AuthReport r;
  EXPECT_FALSE(AuthReportFields(&r).Decode(doc->Root()));
}

}  // namespace
}  // namespace tovra::kernelpolicy
