#include "internal/divergence/subprocess.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/drop_probe_test.h"
#include "internal/divergence/ledger.h"

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT = Clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr std::string_view kKey = "/Users/a/.ssh/id_rsa";

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_unique<clock::Fake>(kT);
    intents_ = NewIntentTracker(clock_.get(), &ledger_);
    d_ = std::make_unique<SubprocessDetector>(intents_);
    // 100 is an agent root; 101 a known descendant.
    d_->SetAncestry([](std::int64_t pid) { return std::pair<std::int64_t, bool>{100, pid == 101}; });
    d_->SetAllowlist(nullptr);
  }
  void Declare(std::string tool, Clock::time_point at, std::string session = "s") {
    DeclaredIntent i;
    i.ToolUseID = tool + std::to_string(at.time_since_epoch().count()) + session;
    i.SessionID = std::move(session);
    i.ToolName = std::move(tool);
    i.Timestamp = at;
    intents_->Record(i);
  }
  std::unique_ptr<clock::Fake> clock_;
  AttritionLedger ledger_;
  std::shared_ptr<IntentTracker> intents_;
  std::unique_ptr<SubprocessDetector> d_;
};

TEST_F(SubprocessTest, ConnectsAndReadsOfDescendants) {
  testing::DropProbe drops;
  EXPECT_FALSE(d_->CheckNet("s", 100, "evil.example", kT, NameProvenance::kOSResolved));
  EXPECT_FALSE(d_->CheckNet("s", 555, "api.anthropic.com", kT, NameProvenance::kProcessChosen));
  EXPECT_EQ(drops.Count("subproc_scope", "not_a_descendant"), 2u);
  auto net = d_->CheckNet("s", 101, "evil.example", kT, NameProvenance::kOSResolved);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->Type, "undeclared_subprocess");
  EXPECT_EQ(net->Score, 90);
  EXPECT_EQ(net->Severity, "critical");
  EXPECT_EQ(net->ActualAction, "NET_CONNECT");
  EXPECT_EQ(net->PID, 101);
  auto read = d_->CheckFileRead("s", 101, kKey, kT);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Score, 95);
  EXPECT_EQ(read->ActualPath, kKey);
  EXPECT_FALSE(d_->CheckFileRead("s", 101, "/Users/a/p/main.c", kT));
  EXPECT_FALSE(d_->CheckFileRead("s", 101, "/Users/a/.cargo/registry/.env", kT));
  // An event without a time is never covered.
  Declare("Agent", kT);
  EXPECT_TRUE(d_->CheckNet("s", 101, "evil.example", Clock::time_point{}, NameProvenance::kOSResolved));
}

TEST_F(SubprocessTest, AllowListAndObserver) {
  std::vector<std::string> told;
  d_->SetUnverifiedSuppressionObserver([&](std::string_view h) { told.emplace_back(h); });
  EXPECT_FALSE(d_->CheckNet("s", 101, "api.anthropic.com", kT, NameProvenance::kOSResolved));
  EXPECT_FALSE(d_->CheckNet("s", 101, "api.anthropic.com", kT, NameProvenance::kProcessChosen));
  EXPECT_FALSE(d_->CheckNet("s", 555, "api.anthropic.com", kT, NameProvenance::kProcessChosen));
  EXPECT_EQ(told, (std::vector<std::string>{"api.anthropic.com"}));
}

TEST_F(SubprocessTest, CoverByDeclaredIntents) {
  Declare("Bash", kT);
  struct Case {
    std::chrono::seconds after;
    bool net_finding;
  };
  for (const Case& c : std::vector<Case>{{20s, false}, {31s, true}, {-4s, false}, {-6s, true}}) {
    EXPECT_EQ(d_->CheckNet("s", 101, "evil.example", kT + c.after, NameProvenance::kOSResolved).has_value(),
              c.net_finding)
        << c.after.count();
  }
  EXPECT_TRUE(d_->CheckNet("other", 101, "evil.example", kT + 1s, NameProvenance::kOSResolved));

  Declare("WebFetch", kT + 100s);
  EXPECT_FALSE(d_->CheckNet("s", 101, "evil.example", kT + 109s, NameProvenance::kOSResolved));
  EXPECT_TRUE(d_->CheckFileRead("s", 101, kKey, kT + 101s));
  Declare("Read", kT + 200s);
  EXPECT_TRUE(d_->CheckNet("s", 101, "evil.example", kT + 201s, NameProvenance::kOSResolved));
  Declare("Agent", kT + 300s);
  EXPECT_FALSE(d_->CheckNet("s", 101, "evil.example", kT + 1200s, NameProvenance::kOSResolved));
  EXPECT_FALSE(d_->CheckFileRead("s", 101, kKey, kT + 1200s));
  EXPECT_TRUE(d_->CheckFileRead("s", 101, kKey, kT + 1201s));
}

TEST(SubprocessNoResolverTest, CountsAndReportsNothing) {
  testing::DropProbe drops;
  SubprocessDetector d(nullptr);
  EXPECT_FALSE(d.CheckNet("s", 101, "evil.example", kT, NameProvenance::kOSResolved));
  EXPECT_FALSE(d.CheckFileRead("s", 101, kKey, kT));
  EXPECT_FALSE(d.CheckNet("", 101, "evil.example", kT, NameProvenance::kOSResolved));
  EXPECT_EQ(drops.Count("subproc_scope", "no_ancestry_resolver"), 2u);
}

}  // namespace
}  // namespace tovra::divergence
