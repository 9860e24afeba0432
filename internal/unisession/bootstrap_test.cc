#include <gtest/gtest.h>

#include "internal/unisession/session_ids.h"
#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using namespace std::chrono_literals;
using testing::DropScope;
using testing::FakeInspector;
using testing::Recorder;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() : clk_(kT0) {}
  std::unique_ptr<Tracker> Make() {
    return std::make_unique<Tracker>(std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID),
                                                         WithHomesRoot("/nonexistent-tovra-test-homes"),
                                                         WithLifecycleCallback(rec_.Callback())});
  }
  AgentInfo Agent(std::int64_t pid, std::string platform, std::int64_t start_us, std::int64_t ppid = 1) {
    AgentInfo a;
    a.pid = pid;
    a.ppid = ppid;
    a.platform = std::move(platform);
    a.start_time_us = start_us;
    if (start_us != 0) a.started_at = TimePoint(std::chrono::microseconds(start_us));
    insp_->procs[pid].alive = true;
    return a;
  }
  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  Recorder rec_;
  DropScope drops_;
};

TEST(CategoryForTest, Table) {
  EXPECT_EQ(CategoryFor("cursor"), "electron");
  EXPECT_EQ(CategoryFor("claude-desktop"), "electron");
  EXPECT_EQ(CategoryFor("Cursor"), "cli");
  EXPECT_EQ(CategoryFor("copilot"), "extension_hosted");
  EXPECT_EQ(CategoryFor("claude-browser-ext"), "browser_extension");
  EXPECT_EQ(CategoryFor(""), "cli");
}

TEST_F(BootstrapTest, CreatesRefreshesAndFillsEmptyIdentityOnly) {
  auto t = Make();
  AgentInfo a = Agent(100, "claude-code", 1000);
  EXPECT_EQ(t->Bootstrap({a, a}), 1);  // listed twice: one session
  auto s = t->SessionByPID(100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "100-1000");
  EXPECT_EQ(s->state, kStateActive);
  EXPECT_EQ(s->category, "cli");
  EXPECT_EQ(s->team_id, "");
  a.team_id = "TEAM";
  a.signing_id = "sig";
  EXPECT_EQ(t->Bootstrap({a}), 0);
  EXPECT_EQ(t->SessionByPID(100)->team_id, "TEAM");
  a.team_id = "OTHER";
  t->Bootstrap({a});
  EXPECT_EQ(t->SessionByPID(100)->team_id, "TEAM");
  EXPECT_EQ(t->SessionByPID(100)->signing_id, "sig");
  EXPECT_EQ(rec_.CountOf(kSessionStart), 1);
}

TEST_F(BootstrapTest, DesktopAppProcessesFormOneSessionOwnedByTheOldest) {
  auto t = Make();
  AgentInfo older = Agent(200, "cursor", 1000);
  AgentInfo younger = Agent(201, "cursor", 2000);
  older.team_id = younger.team_id = "VDXQ22DGB9";
  EXPECT_EQ(t->Bootstrap({younger, older}), 1);
  EXPECT_EQ(t->SessionByPID(201)->root_pid, 200);
  EXPECT_EQ(t->RootPIDForTrustedChild(201), std::optional<std::int64_t>(200));
  // Without team and signing ids both become roots.
  auto u = Make();
  EXPECT_EQ(u->Bootstrap({Agent(300, "cursor", 1000), Agent(301, "cursor", 2000)}), 2);
}

TEST_F(BootstrapTest, ChildOfSamePlatformCandidateAndOrdering) {
  auto t = Make();
  AgentInfo parent = Agent(100, "codex", 1000);
  AgentInfo child = Agent(101, "codex", 900, 100);  // older start, but a child of a candidate
  AgentInfo unknown = Agent(50, "gemini-cli", 0);
  EXPECT_EQ(t->Bootstrap({unknown, child, parent}), 2);
  EXPECT_EQ(t->SessionByPID(101)->root_pid, 100);
  auto u = t->SessionByPID(50);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->start_unknown);
  EXPECT_EQ(u->started_at, kT0);
  EXPECT_EQ(u->id, LocalSessionID(50, std::chrono::duration_cast<std::chrono::microseconds>(
                                          kT0.time_since_epoch()).count()));
}

TEST_F(BootstrapTest, RootTokenLossIsCounted) {
  auto t = Make();
  insp_->procs[100].identity = 7;
  insp_->procs[100].start_us = 1000;
  AgentInfo ok = Agent(100, "codex", 1000);
  AgentInfo changed = Agent(101, "codex", 1000);
  insp_->procs[101].identity = 9;
  insp_->procs[101].start_us = 1001;
  AgentInfo unreadable = Agent(102, "codex", 1000);
  AgentInfo gone = Agent(103, "codex", 1000);
  insp_->procs[103].alive = false;
  t->Bootstrap({ok, changed, unreadable, gone});
  EXPECT_EQ(t->SessionByPID(100)->root_identity, 7u);
  EXPECT_EQ(t->SessionByPID(101)->root_identity, 0u);
  EXPECT_EQ(t->RootTokenStats(), (std::map<std::string, std::uint64_t>{
                                     {"root_token_unreadable", 1}, {"root_token_gone", 1}, {"root_token_start_changed", 1}}));
}

TEST_F(BootstrapTest, EnrollDescendantsEvictsRehomesAndClimbsEightGenerations) {
  auto t = Make();
  EXPECT_EQ(t->EnrollDescendants({{5, 1}}), std::make_pair(0, 0));  // no live session
  t->Bootstrap({Agent(100, "codex", 1000)});
  EXPECT_EQ(t->EnrollDescendants({}), std::make_pair(0, 0));
  // A chain 100 <- 1001 <- ... <- 1009 listed deepest first.
  std::vector<std::pair<std::int64_t, std::int64_t>> table;
  for (std::int64_t d = 9; d >= 1; --d) table.push_back({1000 + d, d == 1 ? 100 : 1000 + d - 1});
  table.push_back({100, 1});
  std::vector<std::pair<std::int64_t, std::int64_t>> eight_only(table.begin() + 1, table.end());
  {
    auto u = Make();
    u->Bootstrap({Agent(100, "codex", 1000)});
    // 1009 is nine below the root: not enrolled before its ancestors are.
    auto [enrolled, evicted] = u->EnrollDescendants({{1009, 1008}, {1008, 1007}, {1007, 1006}, {1006, 1005},
                                                     {1005, 1004}, {1004, 1003}, {1003, 1002}, {1002, 1001},
                                                     {1001, 100}, {100, 1}});
    EXPECT_EQ(evicted, 0);
    EXPECT_EQ(enrolled, 8);  // 1008 .. 1001; 1009 came first and found nothing within 8
    EXPECT_FALSE(u->RootPIDForTrustedChild(1009).has_value());
    EXPECT_TRUE(u->RootPIDForTrustedChild(1008).has_value());
  }
  auto [enrolled, evicted] = t->EnrollDescendants({{500, 100}, {501, 500}, {100, 1}});
  EXPECT_EQ(enrolled, 2);
  // A table that no longer holds 501 evicts it even though its root lives.
  std::tie(enrolled, evicted) = t->EnrollDescendants({{500, 100}, {100, 1}});
  EXPECT_EQ(evicted, 1);
  EXPECT_FALSE(t->RootPIDForTrustedChild(501).has_value());
  // Re-homing: a nested root appears between 100 and 500.
  AgentInfo nested = Agent(450, "gemini-cli", 2000, 100);
  t->Bootstrap({nested});
  ASSERT_TRUE(t->SessionByPID(450));
  std::tie(enrolled, evicted) = t->EnrollDescendants({{500, 450}, {450, 100}, {100, 1}});
  EXPECT_EQ(t->RootPIDForTrustedChild(500), std::optional<std::int64_t>(450));
  EXPECT_EQ(drops_.Count("nested_harness", "rehomed_descendant"), 1u);
  t->EnrollDescendants({{500, 450}, {450, 100}, {100, 1}});
  EXPECT_EQ(drops_.Count("nested_harness", "rehomed_descendant"), 1u);
}

TEST_F(BootstrapTest, EndpointEvents) {
  auto t = Make();
  t->Bootstrap({Agent(100, "claude-code", 1000)});
  // A non-agent exec under the root does not enrol; a fork does.
  t->HandleESEvent(ESEvent{.type = "exec", .timestamp = kT0, .pid = 300, .ppid = 100});
  EXPECT_FALSE(t->RootPIDForTrustedChild(300).has_value());
  t->HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = 300, .ppid = 100});
  EXPECT_EQ(t->RootPIDForTrustedChild(300), std::optional<std::int64_t>(100));
  t->HandleESEvent(ESEvent{.type = "exec", .timestamp = kT0, .pid = 301, .ppid = 100, .agent_matched = true});
  EXPECT_EQ(t->RootPIDForTrustedChild(301), std::optional<std::int64_t>(100));
  const std::int64_t base = t->SessionByPID(100)->action_count;  // the agent exec counted 1
  EXPECT_EQ(base, 1);
  t->HandleESEvent(ESEvent{.type = "write", .timestamp = kT0, .pid = 300, .coalesced_writes = 5});
  t->HandleESEvent(ESEvent{.type = "open", .timestamp = kT0, .pid = 300, .elided_reads = 10});
  t->HandleESEvent(ESEvent{.type = "write", .timestamp = kT0, .pid = 300, .coalesced_writes = -4});
  t->HandleESEvent(ESEvent{.type = "exec", .timestamp = kT0, .pid = 100, .agent_matched = true, .signing_id = "s1",
                           .coalesced_writes = 99});
  t->HandleESEvent(ESEvent{.type = "exec", .timestamp = kT0, .pid = 100, .agent_matched = true, .signing_id = "s2",
                           .team_id = "T"});
  auto s = t->SessionByPID(100);
  EXPECT_EQ(s->action_count, base + 6 + 11 + 1 + 1 + 1);
  EXPECT_EQ(s->signing_id, "s1");
  EXPECT_EQ(s->team_id, "");
  // An unknown pid's exit changes nothing.
  rec_.Take();
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 9999});
  EXPECT_TRUE(rec_.Take().empty());
  // A root exit carrying 1000 writes adds 1000.
  t->Bootstrap({Agent(200, "codex", 1000)});
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 200, .coalesced_writes = 1000});
  EXPECT_FALSE(t->SessionByPID(200).has_value());
}

TEST_F(BootstrapTest, ProxyEnrichmentAndRisk) {
  auto t = Make();
  t->Bootstrap({Agent(100, "claude-code", 1000)});
  t->EnrichFromProxy(100, ProxyEnrichment{.model = "a", .new_actions = 1, .risk_score = 80});
  t->EnrichFromProxy(100, ProxyEnrichment{.model = "b", .new_actions = 1, .risk_score = 40, .blocked = true});
  t->EnrichFromProxy(100, ProxyEnrichment{.new_actions = 0, .risk_score = 0});
  auto s = t->SessionByPID(100);
  EXPECT_EQ(s->model, "b");
  EXPECT_DOUBLE_EQ(s->avg_risk, 60);
  EXPECT_DOUBLE_EQ(s->max_risk, 80);
  EXPECT_EQ(s->high_risk_count, 1);
  EXPECT_EQ(s->blocked_count, 1);
  t->EnrichFromProxy(100, ProxyEnrichment{.new_actions = 1, .risk_score = 70});
  EXPECT_EQ(t->SessionByPID(100)->high_risk_count, 2);
  // An unknown pid only marks the pid unresolved.
  t->EnrichFromProxy(4444, ProxyEnrichment{.model = "x"});
  EXPECT_EQ(t->UnresolvedCountForTesting(), 1u);
}

TEST_F(BootstrapTest, ResumeCadence) {
  auto t = Make();
  t->Bootstrap({Agent(100, "claude-code", 1000)});
  rec_.Take();
  // Learned 3 s after the start: not re-delivered before 5 s.
  clk_.Advance(3s);
  t->EnrichFromProxy(100, ProxyEnrichment{.working_dir = "/w"});
  t->ReapOnce();
  EXPECT_EQ(rec_.CountOf(kSessionResume), 0);
  clk_.Advance(2s);
  t->ReapOnce();
  EXPECT_EQ(rec_.CountOf(kSessionResume), 1);
  rec_.Take();
  // Traffic every second with nothing new: once per 60 s.
  for (int i = 0; i < 60; ++i) {
    clk_.Advance(1s);
    t->EnrichFromProxy(100, ProxyEnrichment{.new_actions = 1});
  }
  EXPECT_EQ(rec_.CountOf(kSessionResume), 1);
  rec_.Take();
  // A clock set back: the next activity re-delivers at once.
  clk_.SetWall(kT0);
  t->EnrichFromProxy(100, ProxyEnrichment{.new_actions = 1});
  EXPECT_EQ(rec_.CountOf(kSessionResume), 1);
  rec_.Take();
  // A draining session is not flushed by the reaper; activity may resume it.
  t->Bootstrap({Agent(200, "codex", 1000)});
  t->EnrollDescendants({{200, 1}, {201, 200}});
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = clk_.Now().wall, .pid = 200});
  rec_.Take();
  clk_.Advance(6s);
  t->EnrichFromProxy(201, ProxyEnrichment{});  // activity, nothing learned, within 60 s
  EXPECT_EQ(rec_.CountOf(kSessionResume), 0);
  // A child's agent exec teaches the working directory without resuming.
  clk_.Advance(1s);
  t->HandleESEvent(ESEvent{.type = "exec", .timestamp = clk_.Now().wall, .pid = 202, .ppid = 201,
                           .agent_matched = true, .cwd = "/elsewhere"});
  ASSERT_EQ(t->SessionByPID(200)->state, kStateDraining);
  ASSERT_EQ(t->SessionByPID(200)->working_dir, "/elsewhere");
  t->ReapOnce();
  EXPECT_EQ(rec_.CountOf(kSessionResume), 0);
  t->HandleESEvent(ESEvent{.type = "write", .timestamp = clk_.Now().wall, .pid = 202});
  EXPECT_EQ(rec_.CountOf(kSessionResume), 1);
}

}  // namespace
}  // namespace tovra::unisession
