#include "internal/divergence/intents.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/ledger.h"
#include "internal/divergence/drop_probe_test.h"

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

class IntentTrackerTest : public ::testing::Test {
 protected:
  DeclaredIntent At(std::string id, Clock::time_point ts, std::string tool = "Bash") {
    DeclaredIntent d;
    d.ToolUseID = std::move(id);
    d.SessionID = "s";
    d.ToolName = std::move(tool);
    d.DeclaredCommand = "ls";
    d.Timestamp = ts;
    return d;
  }
  clock::Fake clock_{kT0};
  AttritionLedger ledger_{&clock_};
  IntentTracker tracker_{&clock_, &ledger_};
};

TEST_F(IntentTrackerTest, LookupAnswersYoungerThan120Seconds) {
  struct Case {
    std::chrono::seconds age;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{0s, true}, {119s, true}, {120s, false}, {121s, false}, {-5s, true}}) {
    tracker_.Record(At("id", kT0 - c.age));
    EXPECT_EQ(tracker_.Lookup("id").has_value(), c.found) << c.age.count();
  }
  EXPECT_FALSE(tracker_.Lookup("other"));
}

TEST_F(IntentTrackerTest, TaskIsStoredAsAgentAndTheCopyIsTheCallers) {
  tracker_.Record(At("a", kT0, "Task"));
  tracker_.Record(At("b", kT0, "task"));
  auto a = tracker_.Lookup("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ToolName, "Agent");
  EXPECT_EQ(tracker_.Lookup("b")->ToolName, "task");
  a->ToolName = "changed";
  EXPECT_EQ(tracker_.Lookup("a")->ToolName, "Agent");
}

TEST_F(IntentTrackerTest, RecordingTwiceKeepsTheSecondAndBooksBoth) {
  DeclaredIntent first = At("x", kT0);
  DeclaredIntent second = At("x", kT0);
  second.DeclaredCommand = "pwd";
  tracker_.Record(first);
  tracker_.Record(second);
  EXPECT_EQ(tracker_.Lookup("x")->DeclaredCommand, "pwd");
  EXPECT_EQ(tracker_.Size(), 1u);
  EXPECT_EQ(ledger_.Attrition().intents_recorded, 2u);
}

TEST_F(IntentTrackerTest, PruningStartsOver500AndKeepsTheExactly120SecondsOld) {
  // 499 old entries and one exactly 120 s old: 500 in all.
  for (int i = 0; i < 499; ++i) tracker_.Record(At("old" + std::to_string(i), kT0 - 121s));
  tracker_.Record(At("edge", kT0 - 120s));
  ASSERT_EQ(tracker_.Size(), 500u);
  tracker_.Record(At("501st", kT0));  // 500 held: nothing pruned
  EXPECT_EQ(tracker_.Size(), 501u);
  tracker_.Record(At("502nd", kT0));  // over 500: the older than 120 s go
  EXPECT_EQ(tracker_.Size(), 3u);
  EXPECT_FALSE(tracker_.Lookup("edge"));  // not answered, yet still held
  EXPECT_TRUE(tracker_.AnyOf([](const DeclaredIntent& d) { return d.ToolUseID == "edge"; }));
}

TEST_F(IntentTrackerTest, AtTheCapTheOldestRecordedGivesWayAndIsCounted) {
  testing::DropProbe drops;
  for (std::size_t i = 0; i < kIntentCap; ++i) tracker_.Record(At("k" + std::to_string(i), kT0));
  // A replaced declaration moves to the back of the recording order.
  tracker_.Record(At("k0", kT0));
  tracker_.Record(At("new", kT0));
  EXPECT_EQ(tracker_.Size(), kIntentCap);
  EXPECT_EQ(tracker_.Evicted(), 1u);
  EXPECT_TRUE(tracker_.Lookup("k0"));
  EXPECT_FALSE(tracker_.Lookup("k1"));
  EXPECT_TRUE(tracker_.Lookup("new"));
  EXPECT_EQ(drops.Count("divergence_intents", "evicted_at_cap"), 1u);
}

TEST(ExtractDeclaredTest, Paths) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"file_path":"/a","path":["/b","","/c"]})", {"/b", "/c", "/a"}},
      {R"({"path":[1,"/x"]})", {}},
      {R"({"path":null})", {}},
      {R"({"path":["/a",null,"/b"]})", {"/a", "/b"}},
      {R"(["/a"])", {}},
      {"not json", {}},
      {"", {}},
      {R"({"filename":"/f","notebook_path":"/n","file":"/g","edits":[{"file_path":"/nested"}]})", {"/g", "/n", "/f"}},
      {R"({"path":"/a","path":"/b"})", {"/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractDeclaredPaths(c.input), c.want) << c.input;
}

TEST(ExtractDeclaredTest, Command) {
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {R"({"command":"ls -l"})", "ls -l"}, {R"({"command":""})", ""}, {R"({"command":3})", ""},
      {R"({"Command":"ls"})", ""},         {"[]", ""},                  {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractDeclaredCommand(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace tovra::divergence
