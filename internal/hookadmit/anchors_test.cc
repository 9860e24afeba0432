#include "internal/hookadmit/anchors.h"

#include <utmp.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hookadmit/console_uid.h"
#include "internal/hookadmit/drop_reasons.h"
#include "internal/hooklog/hooklog.h"
#include "internal/platform/accounts.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hookadmit {
namespace {

class FakeTracker : public SessionTracker {
 public:
  std::map<std::int64_t, TrackedSession> by_pid;
  int ensure_calls = 0;
  std::optional<TrackedSession> SessionByPID(std::int64_t pid) override {
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) return std::nullopt;
    return it->second;
  }
  HarnessClaim JudgeHarnessClaim(std::string_view, std::int64_t, std::string_view) override {
    return HarnessClaim::kNoBinding;
  }
  std::optional<TrackedSession> EnsureRoot(std::int64_t, std::int64_t) override {
    ++ensure_calls;
    return std::nullopt;
  }
};

class AttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    DropReasons();
    hooklog::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
    hooklog::ResetThrottlesForTesting(nullptr);
    overrides_.anchor_start = [this](std::int64_t) { return anchor_now_; };
  }
  void TearDown() override {
    hooklog::SetSinkForTesting(nullptr);
    drops::ResetDefaultForTesting();
  }
  std::uint64_t Count(std::string_view name) {
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "hook_platform" && rc.reason == name) return rc.count;
    }
    return 0;
  }

  std::shared_ptr<drops::Counter> counter_;
  std::vector<std::string> lines_;
  AnchorOverrides overrides_;
  std::optional<std::int64_t> anchor_now_ = 5000;
  FakeTracker tracker_;
};

TEST_F(AttributeTest, Paths) {
  tracker_.by_pid[42] = TrackedSession{.id = "s1", .root_pid = 42, .platform = "codex"};
  tracker_.by_pid[43] = TrackedSession{.id = "s2", .root_pid = 43, .platform = "unknown"};
  tracker_.by_pid[44] = TrackedSession{.id = "s3", .root_pid = 44, .platform = ""};
  struct Case {
    const char* name;
    std::string platform, pid_scope;
    std::int64_t parent_pid;
    bool vouched;
    std::int64_t snap_start;
    std::optional<std::int64_t> now;
    std::string want_platform, want_source, counted;
    bool unconfirmed;
  };
  const std::vector<Case> cases = {
      {"container", "claude-code", "container", 42, true, 5000, 5000, "claude-code", "declared_flag",
       "container_scoped", false},
      {"unvouched", "claude-code", "", 42, false, 5000, 5000, "claude-code", "declared_flag", "anchor_unvouched",
       false},
      {"start unknown", "claude-code", "", 42, true, 0, 5000, "claude-code", "declared_flag",
       "anchor_start_unknown", true},
      {"recycled", "claude-code", "", 42, true, 4000, 5000, "claude-code", "declared_flag", "anchor_recycled", true},
      {"mismatch", "claude-code", "", 42, true, 5000, 5000, "codex", "peer_session", "declared_platform_mismatch",
       false},
      {"start unreadable now, silent", "", "", 42, true, 0, std::nullopt, "codex", "peer_session", "", false},
      {"platform unknown", "claude-code", "", 43, true, 5000, 5000, "claude-code", "declared_flag",
       "sender_platform_unknown", false},
      {"empty session platform", "claude-code", "", 44, true, 5000, 5000, "claude-code", "declared_flag",
       "sender_untracked", false},
      {"untracked", "claude-code", "", 99, true, 5000, 5000, "claude-code", "declared_flag", "sender_untracked",
       false},
  };
  for (const Case& c : cases) {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    anchor_now_ = c.now;
    hookwire::Event e;
    e.platform = c.platform;
    e.pid_scope = c.pid_scope;
    e.parent_pid = c.parent_pid;
    e.tool_name = "Bash";
    AttributeHookPlatform(e, c.vouched, c.snap_start, overrides_, &tracker_);
    EXPECT_EQ(e.platform, c.want_platform) << c.name;
    EXPECT_EQ(e.declared_platform, c.platform) << c.name;
    EXPECT_EQ(e.platform_source, c.want_source) << c.name;
    EXPECT_EQ(e.anchor_unconfirmed, c.unconfirmed) << c.name;
    std::uint64_t total = 0;
    for (const auto& rc : counter_->DroppedByReason()) total += rc.count;
    if (c.counted.empty()) {
      EXPECT_EQ(total, 0u) << c.name;
    } else {
      EXPECT_EQ(Count(c.counted), 1u) << c.name;
      EXPECT_EQ(total, 1u) << c.name;
    }
  }
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "hook: frame declared platform \"claude-code\" but its vouched anchor pid 42 belongs to a tracked codex "
            "session; attributed to codex (tool=Bash)");
}

TEST_F(AttributeTest, NoTrackerIsUntracked) {
  hookwire::Event e;
  e.platform = "codex";
  e.parent_pid = 42;
  AttributeHookPlatform(e, true, 5000, overrides_, nullptr);
  EXPECT_EQ(e.platform, "codex");
  EXPECT_EQ(Count("sender_untracked"), 1u);
}

TEST_F(AttributeTest, UnvouchedAnchorLine) {
  clock::Fake fake(std::chrono::system_clock::time_point{});
  ResetUnsupportedPlatformLogForTesting(&fake);
  hookwire::Event e;
  e.parent_pid = 7;
  e.tool_name = "Ba\nsh";
  e.platform = "codex";
  LogUnvouchedAnchor(kReasonNotInPeerTree, e);
  LogUnvouchedAnchor(kReasonNotInPeerTree, e);
  LogUnvouchedAnchor(kReasonPeerUnknown, e);
  LogUnvouchedAnchor(kReasonUnsupportedPlatform, e);
  LogUnvouchedAnchor(kReasonUnsupportedPlatform, e);
  fake.Advance(std::chrono::seconds(9));
  LogUnvouchedAnchor(kReasonNotInPeerTree, e);
  fake.Advance(std::chrono::seconds(1));
  LogUnvouchedAnchor(kReasonNotInPeerTree, e);
  ASSERT_EQ(lines_.size(), 4u);
  const std::string line =
      "hook: anchor 7 not vouched for by peer (anchor_not_in_peer_tree) tool=Ba\\nsh platform=codex \u2014 "
      "COUNTED, NOT DROPPED (set TOVRA_HOOK_ANCHOR_ENFORCE=1 to refuse)";
  EXPECT_EQ(lines_[0], line);
  EXPECT_NE(lines_[1].find("(anchor_peer_unknown)"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find("logged once per run, counted in drops"), std::string::npos);
  // Ten seconds on, the reason's next line carries the two held back.
  EXPECT_EQ(lines_[3], line + " (+2 suppressed in the last 10s)");
  ResetUnsupportedPlatformLogForTesting();
}

TEST(AnchorEnforce, OnlyExactlyOne) {
  testutil::TempEnv env;
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {"1", true}, {"1 ", false}, {"yes", false},
                                         {"true", false}, {"", false}}) {
    if (c.value) {
      env.SetEnv("TOVRA_HOOK_ANCHOR_ENFORCE", *c.value);
    } else {
      env.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    }
    EXPECT_EQ(AnchorEnforceOn(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(ConsoleUIDTest, CachedForTwoSeconds) {
  clock::Fake clk(std::chrono::system_clock::time_point(std::chrono::hours(1)));
  int calls = 0;
  SetConsoleUIDResolver([&] { return 1000 + calls++; }, &clk);
  EXPECT_EQ(ConsoleUID(), 1000);
  clk.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(ConsoleUID(), 1000);
  clk.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ConsoleUID(), 1001);
  EXPECT_EQ(calls, 2);
  SetConsoleUIDResolver(nullptr, nullptr);
  EXPECT_EQ(ConsoleUID(), -1);
}

std::string LoginRecord(short type, const std::string& user) {
  utmp u{};
  u.ut_type = type;
  std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(OtelAdmitUIDTest, RootAndTheLoggedInUsers) {
  testutil::TempEnv env;
  // nobody (65534) is logged in; daemon (1) has logged out; bin (2) has a
  // record cut short at the end of the file.
  const std::string path = env.Path("utmp").string();
  testutil::WriteFile(path, LoginRecord(BOOT_TIME, "reboot") + LoginRecord(USER_PROCESS, "nobody") +
                                LoginRecord(DEAD_PROCESS, "daemon") + LoginRecord(USER_PROCESS, "bin").substr(0, 200));
  ASSERT_TRUE(platform::AccountByName("nobody"));
  const std::uint32_t nobody = platform::AccountByName("nobody")->uid;
  struct Case {
    int uid;
    bool admitted;
  };
  std::vector<Case> cases = {{0, true}, {static_cast<int>(nobody), true}, {4242, false}, {-1, false}};
  for (const char* name : {"daemon", "bin"}) {
    if (auto a = platform::AccountByName(name)) cases.push_back({static_cast<int>(a->uid), false});
  }
  for (const Case& c : cases) EXPECT_EQ(OtelAdmitUID(c.uid, path), c.admitted) << c.uid;
  // Without readable records only root is admitted.
  EXPECT_TRUE(OtelAdmitUID(0, env.Path("none").string()));
  EXPECT_FALSE(OtelAdmitUID(static_cast<int>(nobody), env.Path("none").string()));
}

}  // namespace
}  // namespace tovra::hookadmit
