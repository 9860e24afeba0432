#include "internal/harnessid/ids.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"

namespace tovra::harnessid {
namespace {

constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Installs a process-wide drop counter for the test and reads it back.
class DropsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1), clock_);
    drops::SetDefault(counter_);
  }
  void TearDown() override { drops::ResetDefaultForTesting(); }

  std::uint64_t Count(std::string_view reason) {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "mitm_harness_header" && rc.reason == reason) {
        EXPECT_EQ(rc.cls, drops::Class::kAnalysis);
        n += rc.count;
      }
    }
    return n;
  }

  clock::Fake clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1))};
  std::shared_ptr<drops::Counter> counter_;
};

outbound::Header H(std::vector<std::pair<std::string, std::string>> fields) {
  outbound::Header h;
  for (const auto& [k, v] : fields) EXPECT_TRUE(h.Add(k, v));
  return h;
}

TEST(Validation, Shapes) {
  EXPECT_TRUE(ValidSessionID(kUUID));
  EXPECT_TRUE(ValidSessionID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(ValidSessionID(""));
  EXPECT_TRUE(ValidSessionID("ffffffff-ffff-ffff-ffff-ffffffffffff"));  // no version check
  EXPECT_FALSE(ValidSessionID("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_FALSE(ValidSessionID("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(ValidSessionID("0f8fad5-bd9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(ValidSessionID("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(ValidSessionID(" 0f8fad5b-d9cb-469f-a165-70867728950e"));

  EXPECT_TRUE(ValidAgentID(std::string(64, 'a')));
  EXPECT_TRUE(ValidAgentID("agent_1-X"));
  EXPECT_FALSE(ValidAgentID(std::string(65, 'a')));
  EXPECT_FALSE(ValidAgentID("a.b"));
  EXPECT_FALSE(ValidAgentID("a b"));
  EXPECT_FALSE(ValidAgentID("\xc3\xa9"));
}

TEST(New, ErrorsAndEmptyPair) {
  auto both = New("nope", "a.b");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Text(),
            "harness session id is not a 36-character hyphenated UUID\n"
            "harness agent id is not 1-64 bytes of [A-Za-z0-9_-]");
  auto agent = New(kUUID, "a b");
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().Text(), "harness agent id is not 1-64 bytes of [A-Za-z0-9_-]");
  auto empty = New("", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->SessionID(), "");
  EXPECT_EQ(*empty->EncodeJSON(), "{}");
  auto ok = New(kUUID, "sub-1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->EncodeJSON(), R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","agent_id":"sub-1"})");
  EXPECT_EQ(*New("", "sub-1")->EncodeJSON(), R"({"agent_id":"sub-1"})");
}

TEST(DecodeJSON, Table) {
  IDs ids = *New(kUUID, "orig");
  EXPECT_TRUE(ids.DecodeJSON("  null\n"));
  EXPECT_EQ(ids.AgentID(), "orig");

  EXPECT_TRUE(ids.DecodeJSON(R"({"agent_id":"next"})"));
  EXPECT_EQ(ids.SessionID(), "");
  EXPECT_EQ(ids.AgentID(), "next");

  // A refused member leaves both values as they were.
  auto bad = ids.DecodeJSON(R"({"session_id":"x","agent_id":"fine"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "harness session id is not a 36-character hyphenated UUID");
  EXPECT_EQ(ids.AgentID(), "next");

  EXPECT_FALSE(ids.DecodeJSON("{"));
  EXPECT_FALSE(ids.DecodeJSON(R"({"agent_id":5})"));
  EXPECT_FALSE(ids.DecodeJSON("[]"));
  EXPECT_EQ(ids.AgentID(), "next");

  IDs round;
  ASSERT_TRUE(round.DecodeJSON(*New(kUUID, "z")->EncodeJSON()));
  EXPECT_EQ(round, *New(kUUID, "z"));
}

TEST_F(DropsFixture, FromHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string session, agent;
    std::uint64_t session_drops, agent_drops;
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::vector<Case> cases = {
      {{}, "", "", 0, 0},
      {{{"x-claude-code-session-id", std::string(kUUID)}, {"X-CLAUDE-CODE-AGENT-ID", "sub_1"}},
       std::string(kUUID), "sub_1", 0, 0},
      {{{"X-Claude-Code-Session-Id", upper}}, upper, "", 0, 0},
      {{{"X-Claude-Code-Session-Id", ""}, {"X-Claude-Code-Agent-Id", ""}}, "", "", 0, 0},
      {{{"X-Claude-Code-Session-Id", "{" + std::string(kUUID) + "}"}}, "", "", 1, 0},
      {{{"X-Claude-Code-Session-Id", std::string(kUUID)}, {"x-claude-code-session-id", std::string(kUUID)}},
       "",
       "",
       1,
       0},
      {{{"X-Claude-Code-Session-Id", ""}, {"X-Claude-Code-Session-Id", ""}}, "", "", 1, 0},
      {{{"X-Claude-Code-Agent-Id", std::string(64, 'a')}}, "", std::string(64, 'a'), 0, 0},
      {{{"X-Claude-Code-Agent-Id", std::string(65, 'a')}}, "", "", 0, 1},
      {{{"X-Claude-Code-Agent-Id", "a.b"}, {"X-Claude-Code-Session-Id", "nope"}}, "", "", 1, 1},
  };
  std::uint64_t want_session = 0, want_agent = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = FromHeader(H(c.fields));
    EXPECT_EQ(got.session, c.session) << i;
    EXPECT_EQ(got.agent, c.agent) << i;
    want_session += c.session_drops;
    want_agent += c.agent_drops;
    EXPECT_EQ(Count("harness_session_id_refused"), want_session) << i;
    EXPECT_EQ(Count("harness_agent_id_refused"), want_agent) << i;
  }
}

TEST(DropReasons, Declared) {
  DropReasons();
  EXPECT_TRUE(drops::IsDeclared("mitm_harness_header", "harness_session_id_refused"));
  EXPECT_TRUE(drops::IsDeclared("mitm_harness_header", "harness_agent_id_refused"));
  EXPECT_EQ(DropReasons().session_refused.Class(), drops::Class::kAnalysis);
}

}  // namespace
}  // namespace tovra::harnessid
