#include "internal/packlife/exec_confirm.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/packlife/active_pack.h"
#include "internal/packlife/pack_test_support.h"
#include "internal/packwire/pack_for_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::packlife {
namespace {

const SysTime kStart = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1);

class ExecConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = execconfirm::OpenExecConfirmStore(env_.Path("data").string());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  void TearDown() override { (void)store_->Close(); }
  ExecSeedRequest Req(std::string finding, std::int64_t pid = 42) {
    ExecSeedRequest r;
    r.finding_id = std::move(finding);
    r.rule_key = "r1";
    r.pack.serial = 3;
    r.pack_digest = "sha256:00";
    r.tool = "Bash";
    r.anchor_pid = pid;
    return r;
  }

  testutil::TempEnv env_;
  clock::Fake clock_{kStart};
  std::shared_ptr<execconfirm::ExecConfirmStore> store_;
};

TEST_F(ExecConfirmTest, WithoutAnExecLaneEveryRowIsWrittenSettled) {
  ExecConfirmer c(store_, clock_, KernelLaneSupported());
  const std::int64_t id = c.Seed(Req("ev1:hook-pack"));
  ASSERT_GT(id, 0);
  auto row = store_->Get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->outcome, "unconfirmed");
  EXPECT_EQ(row->reason, kNoVisibilityLabel);
  EXPECT_EQ(row->via, "");
  EXPECT_EQ(row->hook_pid_version, 0);
  EXPECT_EQ(row->window_until - row->created_at, std::chrono::seconds(60));
  EXPECT_EQ(row->expires_at - row->created_at, std::chrono::hours(72));
  EXPECT_EQ(c.PendingCount(), 0u);
  const ExecConfirmHealth h = c.Health();
  EXPECT_EQ(h.label, kNoVisibilityLabel);
  EXPECT_EQ(h.pending, 0);
  EXPECT_EQ(h.rules.at("r1").unconfirmed, 1u);
  // The same finding again is refused as a duplicate; nothing waits.
  EXPECT_EQ(c.Seed(Req("ev1:hook-pack")), 0);
  EXPECT_EQ(*store_->RowCountOfKind(execconfirm::kKindExecConfirm), 1);
}

TEST_F(ExecConfirmTest, WithTheLaneInjectedRowsWaitAndTheSweepClosesThem) {
  ExecConfirmer c(store_, clock_, true);
  const std::int64_t refused = c.Seed(Req("ev0:hook-pack", 0));
  EXPECT_EQ(store_->Get(refused)->reason, "no_anchor_pid");
  ExecSeedRequest changed = Req("ev2:hook-pack");
  changed.refusal = "pack_changed";
  EXPECT_EQ(store_->Get(c.Seed(changed))->reason, "pack_changed");

  const std::int64_t id = c.Seed(Req("ev1:hook-pack"));
  EXPECT_EQ(store_->Get(id)->outcome, "pending");
  EXPECT_EQ(c.PendingCount(), 1u);
  EXPECT_EQ(c.Sweep(kStart + std::chrono::seconds(30)), 0);
  EXPECT_EQ(c.Sweep(kStart + std::chrono::seconds(61)), 1);
  EXPECT_EQ(store_->Get(id)->reason, "no_exec_in_window");
  EXPECT_EQ(c.PendingCount(), 0u);
  EXPECT_EQ(c.Health().rules.at("r1").unconfirmed, 3u);
  // Rows are deleted once their retention has passed.
  c.Sweep(kStart + std::chrono::hours(73));
  EXPECT_EQ(*store_->RowCountOfKind(execconfirm::kKindExecConfirm), 0);
}

// A process registry and session tracker the tests fill in.
class FakeLineage final : public ExecLineage, public ExecSessionResolver {
 public:
  bool IsDescendantOf(std::int64_t pid, std::int64_t ancestor) const override {
    std::lock_guard lock(mu);
    for (auto it = parents.find(pid); it != parents.end(); it = parents.find(it->second)) {
      if (it->second == ancestor) return true;
    }
    return false;
  }
  std::optional<std::int64_t> LookupOwn(std::int64_t pid) const override {
    std::lock_guard lock(mu);
    auto it = versions.find(pid);
    if (it == versions.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> CloudSessionOf(std::int64_t pid) const override {
    std::lock_guard lock(mu);
    auto it = sessions.find(pid);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  mutable std::mutex mu;
  std::map<std::int64_t, std::int64_t> parents;   // pid -> parent
  std::map<std::int64_t, std::int64_t> versions;  // pid -> pid version
  std::map<std::int64_t, std::string> sessions;   // pid -> cloud session UUID
};

class ExecObserveTest : public ExecConfirmTest {
 protected:
  void SetUp() override {
    ExecConfirmTest::SetUp();
    lineage_ = std::make_shared<FakeLineage>();
    lineage_->versions = {{42, 7}, {43, 1}, {44, 1}, {50, 1}};
    lineage_->parents = {{43, 42}, {44, 43}};
    lineage_->sessions = {{42, "sess-a"}, {43, "sess-a"}};
  }
  std::unique_ptr<ExecConfirmer> Confirmer(bool with_lineage = true) {
    ExecConfirmerDeps deps;
    deps.masker = argvmask::Masker();
    deps.egress_argv = [](const std::vector<std::string>& argv) { return argv; };
    if (with_lineage) {
      deps.lineage = lineage_;
      deps.sessions = lineage_;
    }
    return std::make_unique<ExecConfirmer>(store_, clock_, true, std::move(deps));
  }
  ExecSeedRequest Upload(std::string finding) {
    ExecSeedRequest r = Req(std::move(finding));
    packwire::Match m;
    m.command_words = {packwire::testing::TestClause({"curl"}, {"--upload-file"})};
    r.pack = packwire::testing::TestPack({packwire::testing::TestRule("r1", m)});
    r.session_uuid = "sess-a";
    r.hook_programs = {"curl"};
    return r;
  }
  static ExecEvent Exec(std::int64_t pid, std::int64_t ver, std::int64_t ppid, std::vector<std::string> args) {
    ExecEvent e;
    e.type = "exec";
    e.pid = pid;
    e.pid_version = ver;
    e.ppid = ppid;
    e.args = std::move(args);
    e.process.signing_id = "com.example.curl";
    return e;
  }
  std::shared_ptr<FakeLineage> lineage_;
};

TEST_F(ExecObserveTest, WhoJoinsTheAnchorsWindow) {
  struct Case {
    std::string name;
    ExecEvent event;
    std::string outcome;  // "pending" when the exec did not join
    std::int64_t depth = 0;
    std::string child_session = "sess-a";  // "" for none
  };
  const std::vector<std::string> hit = {"/usr/bin/curl", "--upload-file", "f"};
  ExecEvent fork = Exec(42, 7, 1, hit);
  fork.type = "fork";
  const std::vector<Case> cases = {
      {"the anchor itself", Exec(42, 7, 1, hit), "exec-confirmed", 0},
      {"the anchor's pid at another version", Exec(42, 8, 1, hit), "pending"},
      {"a direct child", Exec(43, 1, 42, hit), "exec-confirmed", 1},
      {"a grandchild", Exec(44, 1, 43, hit), "exec-confirmed", -1},
      {"a stranger", Exec(50, 1, 1, hit), "pending"},
      {"a child in another agent session", Exec(43, 1, 42, hit), "pending", 0, "sess-b"},
      {"a child no session owns", Exec(43, 1, 42, hit), "exec-confirmed", 1, ""},
      {"not an exec", fork, "pending"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto conf = Confirmer();
    lineage_->sessions.erase(43);
    if (!c.child_session.empty()) lineage_->sessions[43] = c.child_session;
    const std::int64_t id = conf->Seed(Upload("ev" + std::to_string(n++) + ":hook-pack"));
    ASSERT_GT(id, 0) << c.name;
    EXPECT_EQ(store_->Get(id)->hook_pid_version, 7) << c.name;
    conf->Observe(c.event);
    const auto row = store_->Get(id);
    EXPECT_EQ(row->outcome, c.outcome) << c.name;
    if (c.outcome == "pending") {
      EXPECT_EQ(conf->PendingCount(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(conf->PendingCount(), 0u) << c.name;
    EXPECT_EQ(row->reason, "literal") << c.name;
    EXPECT_EQ(row->via, "name") << c.name;
    EXPECT_EQ(row->ancestry_depth, c.depth) << c.name;
    EXPECT_EQ(row->exec_pid, c.event.pid) << c.name;
    EXPECT_EQ(row->argv_sha256, ExecArgvSHA256(hit)) << c.name;
    EXPECT_EQ(row->argv_masked, R"(["/usr/bin/curl","--upload-file","f"])") << c.name;
    EXPECT_EQ(row->exec_signing_id, "com.example.curl") << c.name;
    EXPECT_EQ(conf->Health().rules.at("r1").confirmed, 1u) << c.name;
  }
}

TEST_F(ExecObserveTest, RememberedVerdictsAndTheWindowClose) {
  const std::vector<std::string> clean = {"curl", "https://example.test"};
  const std::vector<std::string> truncated = {"curl", "--upload-file", "x\xE2\x80\xA6[truncated]"};
  const std::vector<std::string> hit = {"curl", "--upload-file", "f"};
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> execs;
    std::string outcome, reason, via;
    bool settled_at_once = false;
  };
  const std::vector<Case> cases = {
      {"cleared then unconfirmed", {clean, truncated}, "unconfirmed", "argv_truncated", ""},
      {"unconfirmed then cleared", {truncated, clean}, "unconfirmed", "argv_truncated", ""},
      {"cleared only", {clean, clean}, "exec-cleared", "clean_miss", "name"},
      {"cleared then confirmed", {clean, hit}, "exec-confirmed", "literal", "name", true},
      {"an unrelated program only", {{"ls"}}, "unconfirmed", "no_exec_in_window", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto conf = Confirmer();
    const std::int64_t id = conf->Seed(Upload("w" + std::to_string(n++) + ":hook-pack"));
    for (const auto& argv : c.execs) conf->Observe(Exec(42, 7, 1, argv));
    if (c.settled_at_once) {
      EXPECT_EQ(conf->PendingCount(), 0u) << c.name;
    } else {
      EXPECT_EQ(store_->Get(id)->outcome, "pending") << c.name;
      EXPECT_EQ(conf->Sweep(clock_.Now().wall + std::chrono::seconds(61)), 1) << c.name;
    }
    const auto row = store_->Get(id);
    EXPECT_EQ(row->outcome, c.outcome) << c.name;
    EXPECT_EQ(row->reason, c.reason) << c.name;
    EXPECT_EQ(row->via, c.via) << c.name;
  }
}

TEST_F(ExecObserveTest, AnchorChecksRegistryAndWindow) {
  {
    auto conf = Confirmer();
    ExecSeedRequest r = Upload("u:hook-pack");
    r.anchor_pid = 77;  // not registered
    const std::int64_t id = conf->Seed(r);
    EXPECT_EQ(store_->Get(id)->reason, "anchor_unknown_to_registry");
    EXPECT_EQ(conf->PendingCount(), 0u);
  }
  {
    auto conf = Confirmer();
    const std::int64_t id = conf->Seed(Upload("x:hook-pack"));
    lineage_->versions.erase(42);
    conf->Observe(Exec(50, 1, 1, {"ls"}));
    EXPECT_EQ(store_->Get(id)->reason, "anchor_exited");
    EXPECT_EQ(conf->PendingCount(), 0u);
    lineage_->versions[42] = 7;
  }
  {
    auto conf = Confirmer();
    const std::int64_t id = conf->Seed(Upload("y:hook-pack"));
    lineage_->versions[42] = 9;
    conf->Observe(Exec(50, 1, 1, {"ls"}));
    EXPECT_EQ(store_->Get(id)->reason, "anchor_pid_reused");
    lineage_->versions[42] = 7;
  }
  {
    // Without a registry only the anchor itself joins, at any version.
    auto conf = Confirmer(false);
    const std::int64_t id = conf->Seed(Upload("z:hook-pack"));
    EXPECT_EQ(store_->Get(id)->hook_pid_version, 0);
    conf->Observe(Exec(43, 1, 42, {"curl", "--upload-file", "f"}));
    EXPECT_EQ(store_->Get(id)->outcome, "pending");
    conf->Observe(Exec(42, 3, 1, {"curl", "--upload-file", "f"}));
    EXPECT_EQ(store_->Get(id)->outcome, "exec-confirmed");
  }
  {
    // An exec after the window's end is left to the sweep.
    auto conf = Confirmer();
    const std::int64_t id = conf->Seed(Upload("late:hook-pack"));
    clock_.Advance(std::chrono::seconds(61));
    conf->Observe(Exec(42, 7, 1, {"curl", "--upload-file", "f"}));
    EXPECT_EQ(store_->Get(id)->outcome, "pending");
    conf->Sweep(clock_.Now().wall);
    EXPECT_EQ(store_->Get(id)->reason, "no_exec_in_window");
  }
}

TEST_F(ExecObserveTest, TheOldestWaitingEntryIsEvictedPastTheCap) {
  auto conf = Confirmer(false);
  std::int64_t first = 0;
  for (std::size_t i = 0; i <= kExecConfirmPendingCap; ++i) {
    const std::int64_t id = conf->Seed(Upload("cap" + std::to_string(i) + ":hook-pack"));
    if (i == 0) first = id;
  }
  EXPECT_EQ(conf->PendingCount(), kExecConfirmPendingCap);
  EXPECT_EQ(store_->Get(first)->reason, "pending_cap");
  EXPECT_EQ(store_->Get(first + 1)->outcome, "pending");
}

TEST(ExecConfirmRowKindGate, AcceptsOnlyEnumeratedKinds) {
  struct Case {
    std::string outcome, reason, via;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pending", "", "", true},
      {"exec-confirmed", "literal", "identity", true},
      {"exec-confirmed", "shell_text", "identity", false},
      {"exec-cleared", "clean_miss", "name", true},
      {"unconfirmed", "argv_missing", "name", false},
      {"unconfirmed", std::string(kNoVisibilityLabel), "", true},
      {"unconfirmed", "made_up", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecConfirmRowKindGate("insert", c.outcome, c.reason, c.via), c.want) << c.outcome << "/" << c.reason;
  }
}

TEST(ExecConfirmRuleFor, SingleRuleCopyOrTheRefusal) {
  testing::TestKey key;
  testutil::TempEnv env;
  HolderOptions o;
  o.data_dir = env.Path("data").string();
  ActivePack h(std::move(o));
  EXPECT_EQ(ExecConfirmRuleFor(h, "r1", "").second, "rule_not_in_active_pack");
  testing::FakeFetcher f;
  const std::string body = testing::PackBody(
      "T", 2, "shadow",
      R"([{"id":"r0","disposition":"flagged","match":{"tools":["Bash"]}},{"id":"r1","disposition":"would_ask","match":{"tools":["Bash"]}}])");
  f.next = key.Served(body);
  h.Refresh(&f);
  auto [pack, word] = ExecConfirmRuleFor(h, "r1", testing::DigestOf(body));
  EXPECT_EQ(word, "");
  ASSERT_EQ(pack.rules.size(), 1u);
  EXPECT_EQ(pack.rules[0].id, "r1");
  EXPECT_EQ(ExecConfirmRuleFor(h, "r1", "sha256:other").second, "pack_changed");
  EXPECT_EQ(ExecConfirmRuleFor(h, "r9", "").second, "rule_not_in_active_pack");
  EXPECT_TRUE(WantsExecConfirm({"script_file:command_words", std::string(kDynRecordedArgsAny)}));
  EXPECT_FALSE(WantsExecConfirm({"script_file:command_words"}));
  EXPECT_TRUE(*ExecConfirmSwitch(true, false));
  EXPECT_FALSE(*ExecConfirmSwitch(false, false));
  EXPECT_FALSE(ExecConfirmSwitch(true, true));
}

}  // namespace
}  // namespace tovra::packlife
