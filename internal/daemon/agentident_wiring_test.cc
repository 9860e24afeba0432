#include "internal/daemon/agentident_wiring.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const agentident::TimePoint kT0 = agentident::TimePoint(std::chrono::seconds(1'780'000'000));

class FakeSource final : public agentident::ProcSource {
 public:
  std::map<std::int64_t, agentident::Proc> procs;
  agentident::Proc& Add(std::int64_t pid, std::int64_t ppid, std::string exe, std::int64_t start = 1000) {
    agentident::Proc& p = procs[pid];
    p.PID = pid;
    p.PPID = ppid;
    p.Exe = std::move(exe);
    p.StartUs = start;
    return p;
  }
  std::vector<agentident::Proc> Children(std::int64_t) const override { return {}; }
  std::optional<agentident::Proc> Lookup(std::int64_t pid) const override {
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : std::optional(it->second);
  }
};

std::uint64_t DropCount(drops::Counter& c, std::string_view layer, std::string_view reason) {
  for (const auto& rc : c.DroppedByReason()) {
    if (rc.layer == layer && rc.reason == reason) return rc.count;
  }
  return 0;
}

class AgentIdentWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::SetDefault(counter_);
    (void)InitPackageTables();
    src_->Add(1, 0, "/sbin/launchd", 0);
    src_->Add(100, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal");
    agentident::Proc& agent = src_->Add(4242, 100, "/usr/local/bin/claude");
    agent.TeamID = "Q6L2SF6YDW";
    agent.SigningID = "com.anthropic.claude-code";
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    drops::SetDefault(nullptr);
  }

  std::shared_ptr<AgentIdentState> Make(bool track_root, bool with_db = true) {
    cloud::DaemonConfig cfg;
    cfg.agent_ident.track_root = track_root;
    AgentIdentDeps d;
    d.source = src_;
    d.start_us = [this](std::int64_t pid) -> std::optional<std::int64_t> {
      auto it = src_->procs.find(pid);
      return it == src_->procs.end() ? std::nullopt : std::optional(it->second.StartUs);
    };
    if (with_db) {
      db_ = audit::OpenDB(env_.root().string()).value();
      d.audit_db = [this] { return db_; };
    }
    auto s = AgentIdentState::Create(&cfg, std::move(d), [this] { return now_; });
    s->live_code_id = [this](std::int64_t pid) -> std::optional<agentident::CodeID> {
      auto it = src_->procs.find(pid);
      if (it == src_->procs.end() || it->second.SigningID.empty()) return std::nullopt;
      return agentident::CodeID{it->second.TeamID, it->second.SigningID, false, 0};
    };
    s->managed_hook = [](std::string_view p) { return p == "claude-code"; };
    return s;
  }
  // The methods of the rows written so far, oldest first (the ring answers
  // in that order).
  std::vector<std::string> Rows() {
    db_->Flush();
    std::vector<std::string> out;
    for (const audit::Entry& e : db_->Recent(100)) out.push_back(e.method);
    return out;
  }
  std::vector<std::string> RowArgs() {
    db_->Flush();
    std::vector<std::string> out;
    for (const audit::Entry& e : db_->Recent(100)) out.push_back(e.arguments_json.value_or(""));
    return out;
  }
  void Adopt(AgentIdentState& s) { s.ObserveFilterContact(4242, 0, "api.anthropic.com", 443, "flow", now_); }

  testutil::TempEnv env_;
  std::shared_ptr<drops::Counter> counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  std::shared_ptr<audit::DB> db_;
  agentident::TimePoint now_ = kT0;
};

TEST_F(AgentIdentWiringTest, AdoptionWritesItsRowAndSendsNoFrameWithTrackRootOff) {
  auto s = Make(false);
  std::vector<std::string> bodies;
  s->send = [&](std::string_view b) -> Status {
    bodies.emplace_back(b);
    return {};
  };
  Adopt(*s);
  ASSERT_EQ(s->tracker().Snapshot().size(), 1u);
  EXPECT_THAT(Rows(), ElementsAre("AGENT_IDENT_ADOPTED"));
  EXPECT_THAT(RowArgs()[0], HasSubstr("\"platform\":\"claude-code\",\"tier\":\"labelled\",\"lane\":\"filter\""));
  EXPECT_TRUE(bodies.empty());
  EXPECT_EQ(s->track_root_sent + s->track_root_failed + s->track_root_no_cap, 0u);
}

TEST_F(AgentIdentWiringTest, FramesWithoutTheCapabilityAreCountedAndDropped) {
  auto s = Make(true);
  Adopt(*s);
  s->RepushTrackRoots();
  EXPECT_EQ(s->track_root_no_cap.load(), 2u);
  EXPECT_EQ(s->track_root_sent.load(), 0u);
  EXPECT_EQ(DropCount(*counter_, "agentident", "track_root_extension_lacks_capability"), 2u);

  // With the capability but no listener the send fails.
  auto t = Make(true, false);
  EXPECT_FALSE(t->IdentControlSend("{}"));
  EXPECT_EQ(t->IdentControlSend("{}").error().Text(), "kernel-policy: no ES listener");
}

TEST_F(AgentIdentWiringTest, HookedFramesPromoteAndSendTierUpdatesInSequence) {
  auto s = Make(true);
  std::vector<std::string> bodies;
  s->send = [&](std::string_view b) -> Status {
    bodies.emplace_back(b);
    return {};
  };
  Adopt(*s);
  hookadmit::HookPeer peer;
  peer.pid = 4242;
  peer.ancestors = std::set<std::int64_t>{4242, 100, 1};
  peer.chain = {4242, 100, 1};
  hookwire::Event evt;
  evt.parent_pid = 4242;
  evt.declared_platform = "claude-code";
  evt.platform_source = "peer_session";
  s->IdentPromoteFromHookPeer(evt, peer);
  EXPECT_TRUE(evt.hook_tiered);
  hookwire::Event again = evt;
  again.hook_tiered = false;
  s->IdentPromoteFromHookPeer(again, peer);
  EXPECT_TRUE(again.hook_tiered);
  s->RepushTrackRoots();

  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0],
            "{\"type\":\"track_root\",\"v\":1,\"seq\":1,\"pid\":4242,\"pid_version\":0,\"start_us\":1000,\"tier\":"
            "\"labelled\",\"label\":\"claude-code\",\"source\":\"model_egress\",\"boundary_talker\":false,\"ttl_"
            "sec\":900}");
  EXPECT_EQ(bodies[1],
            "{\"type\":\"tier_update\",\"v\":1,\"seq\":2,\"pid\":4242,\"pid_version\":0,\"tier\":\"hooked\"}");
  EXPECT_THAT(bodies[2], HasSubstr("\"seq\":3"));
  EXPECT_THAT(bodies[3], HasSubstr("\"type\":\"track_root\",\"v\":1,\"seq\":4"));
  EXPECT_THAT(bodies[3], HasSubstr("\"tier\":\"hooked\""));
  EXPECT_EQ(s->track_root_sent.load(), 4u);
  // One first-hook-frame row, and the hook-frame trigger's own tree-live row.
  EXPECT_THAT(Rows(), ElementsAre("AGENT_IDENT_ADOPTED", "AGENT_IDENT_FIRST_HOOK_FRAME", "AGENT_IDENT_TREE_LIVE"));
  EXPECT_THAT(RowArgs()[1], HasSubstr("\"declared_platform\":\"claude-code\",\"tier_after\":\"hooked\""));
}

TEST_F(AgentIdentWiringTest, TalkerThatIsTheRootSendsItsPIDVersion) {
  auto s = Make(true);
  std::vector<std::string> bodies;
  s->send = [&](std::string_view b) -> Status {
    bodies.emplace_back(b);
    return {};
  };
  s->ObserveFilterContact(4242, 7, "api.anthropic.com", 443, "flow", now_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("\"pid_version\":7"));
}

TEST_F(AgentIdentWiringTest, TreeLiveRowsAtMostHourlyPerTrigger) {
  auto s = Make(false);
  Adopt(*s);
  // A contact every minute for two hours and a bit: none in the first hour
  // after adoption, then one per hour.
  for (int m = 1; m <= 125; ++m) {
    now_ = kT0 + std::chrono::minutes(m);
    Adopt(*s);
  }
  EXPECT_THAT(Rows(), ElementsAre("AGENT_IDENT_ADOPTED", "AGENT_IDENT_TREE_LIVE", "AGENT_IDENT_TREE_LIVE"));
  EXPECT_THAT(RowArgs()[1], HasSubstr("\"trigger\":\"model_contact\""));
}

TEST_F(AgentIdentWiringTest, HookFramesOnThisBuild) {
  // The live source: nothing is adopted, every frame is untracked.
  AgentIdentDeps d;
  db_ = audit::OpenDB(env_.root().string()).value();
  d.audit_db = [this] { return db_; };
  auto s = AgentIdentState::Create(nullptr, std::move(d));
  hookadmit::HookPeer peer;
  struct Case {
    std::int64_t parent_pid;
    std::string scope;
    bool refuted;
  };
  for (const Case& c : std::vector<Case>{{1, "", false}, {0, "", false}, {4242, "container", false},
                                          {4242, "", true}, {4242, "", false}, {4343, "", false}}) {
    hookwire::Event evt;
    evt.parent_pid = c.parent_pid;
    evt.pid_scope = c.scope;
    evt.anchor_refuted = c.refuted;
    evt.declared_platform = "claude-code";
    s->IdentPromoteFromHookPeer(evt, peer);
    EXPECT_FALSE(evt.hook_tiered);
  }
  const auto counters = s->tracker().Counters();
  EXPECT_EQ(counters.at("hook_frames_container"), 1u);
  EXPECT_EQ(counters.at("hook_frames_anchor_refuted"), 1u);
  EXPECT_EQ(counters.at("hook_tier_refused:untracked"), 2u);
  EXPECT_EQ(counters.at("hook_frames_untracked"), 2u);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(s->ReapOnce(), 0u);
}

TEST_F(AgentIdentWiringTest, PlatformWords) {
  struct Case {
    std::string word, want;
  };
  for (const Case& c : std::vector<Case>{{"claude-code", "claude-code"},
                                         {"codex", "codex"},
                                         {"", "unknown"},
                                         {"unknown", "unknown"},
                                         {"no-such-agent", "unknown"}}) {
    EXPECT_EQ(IdentPlatformWord(c.word), c.want) << c.word;
  }
}

TEST(CodeIDCacheTest, CachesOnlyConfirmedStarts) {
  CodeIDCache cache;
  int asked = 0;
  std::int64_t start = 500;
  const CodeIDCache::Live live = [&](std::int64_t) {
    ++asked;
    return std::optional(agentident::CodeID{"T", "S", false, 3});
  };
  const CodeIDCache::StartOf start_of = [&](std::int64_t) { return std::optional(start); };
  // An unknown start asks every time and caches nothing.
  EXPECT_TRUE(cache.Get(10, 0, live, start_of));
  EXPECT_TRUE(cache.Get(10, 0, live, start_of));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(cache.Size(), 0u);
  // A start that no longer matches is not found and not cached.
  EXPECT_FALSE(cache.Get(10, 499, live, start_of));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(cache.Get(10, 500, live, start_of));
  EXPECT_TRUE(cache.Get(10, 500, live, start_of));
  EXPECT_EQ(asked, 4);
  // Images need the same pid version and start.
  EXPECT_TRUE(cache.GetImage(10, 500, 3, live, start_of));
  EXPECT_FALSE(cache.GetImage(10, 500, 4, live, start_of));
  EXPECT_FALSE(cache.GetImage(10, 0, 3, live, start_of));
  EXPECT_FALSE(cache.GetImage(10, 500, 0, live, start_of));
  // The map is replaced wholesale past its bound.
  for (std::int64_t pid = 100; pid < 100 + static_cast<std::int64_t>(kIdentCacheMax); ++pid) {
    (void)cache.Get(pid, 500, live, start_of);
  }
  EXPECT_LE(cache.Size(), kIdentCacheMax);
}

}  // namespace
}  // namespace tovra::daemon
