#include "internal/daemon/agentident_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const agentident::TimePoint kT0 = agentident::TimePoint(std::chrono::seconds(1'780'000'000));

class OneTree final : public agentident::ProcSource {
 public:
  std::vector<agentident::Proc> Children(std::int64_t) const override { return {}; }
  std::optional<agentident::Proc> Lookup(std::int64_t pid) const override {
    agentident::Proc p;
    p.PID = pid;
    p.StartUs = 1000;
    if (pid == 1) {
      p.Exe = "/sbin/launchd";
      p.StartUs = 0;
      return p;
    }
    if (pid == 100) {
      p.PPID = 1;
      p.Exe = "/Applications/Terminal.app/Contents/MacOS/Terminal";
      return p;
    }
    if (pid == 4242) {
      p.PPID = 100;
      p.Exe = "/opt/tools/claude";  // path label only, no team identifier
      return p;
    }
    return std::nullopt;
  }
};

TEST(AgentIdentStatusTest, AnEmptyTrackerOnThisBuild) {
  auto s = AgentIdentState::Create(nullptr, {});
  int reads = 0;
  TCCCache tcc([&]() -> Result<std::vector<TCCGrant>> {
    ++reads;
    return Fail(kErrTCCMacOSOnly);
  });
  hookwire::Event evt;
  evt.parent_pid = 4242;
  s->IdentPromoteFromHookPeer(evt, {});
  const std::string json = IdentStatusSnapshot(s.get(), tcc).value();
  EXPECT_EQ(json,
            "{\"track_root\":false,\"execwarden_auth\":false,\"wire_gate_open\":false,\"counters\":{\"hook_frames_"
            "untracked\":1,\"hook_tier_refused:untracked\":1},\"track_root_sent\":0,\"track_root_failed\":0,\"track_"
            "root_no_capability\":0,\"adopted\":[],\"excluded\":[],\"trees_without_hook_frames\":0,\"hook_frames_"
            "untracked\":1}");
  // The privacy database is never read without a tree.
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(IdentStatusSnapshot(nullptr, tcc));
}

TEST(AgentIdentStatusTest, ATreeWithoutTeamAndTheUnreadablePrivacyDatabase) {
  (void)InitPackageTables();
  AgentIdentDeps d;
  d.source = std::make_shared<OneTree>();
  auto s = AgentIdentState::Create(nullptr, std::move(d), [] { return kT0; });
  s->ObserveFilterContact(4242, 0, "api.anthropic.com", 443, "flow", kT0);
  ASSERT_EQ(s->tracker().Snapshot().size(), 1u);
  TCCCache tcc;  // the system reader
  const std::string json = IdentStatusSnapshot(s.get(), tcc).value();
  EXPECT_THAT(json, HasSubstr("\"code_identity\":\"/opt/tools/claude\""));
  EXPECT_THAT(json, HasSubstr("\"hook_frames\":0}"));
  EXPECT_THAT(json, Not(HasSubstr("last_hook_frame")));
  EXPECT_THAT(json, HasSubstr("\"ui_access_unknown\":\"TCC is macOS-only\""));
  EXPECT_THAT(json, HasSubstr("\"trees_without_hook_frames\":1"));
  EXPECT_THAT(json, HasSubstr("\"adopted_at\":\"2026-05-28T20:26:40Z\""));
}

TEST(AgentIdentStatusTest, UIAccessFor) {
  const std::vector<TCCGrant> grants = {
      {"kTCCServiceAccessibility", "/Applications/Foo.app/", 1},
      {"kTCCServiceAccessibility", "/Applications/Foo.app/", 1},
      {"kTCCServiceScreenCapture", "com.example.foo", 0},
      {"kTCCServiceCamera", "com.example.foo", 0},
      {"kTCCServiceScreenCapture", "", 0},
      {"kTCCServiceScreenCapture", "/x", 7},
  };
  struct Case {
    std::string signing, exe;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "/Applications/Foo.app/Contents/MacOS/Foo", {"accessibility"}},
           {"", "/Applications/Foo.app", {"accessibility"}},
           {"", "/Applications/Foo.application/x", {}},
           {"com.example.foo", "", {"screen_recording"}},
           {"com.example.foo", "/Applications/Foo.app/Foo", {"accessibility", "screen_recording"}},
           {"", "", {}},
       }) {
    EXPECT_EQ(UIAccessFor(grants, c.signing, c.exe), c.want) << c.signing << " " << c.exe;
  }
}

TEST(AgentIdentStatusTest, TheCacheReadsAtMostOnceAMinute) {
  auto now = kT0;
  int reads = 0;
  TCCCache tcc(
      [&]() -> Result<std::vector<TCCGrant>> {
        ++reads;
        return Fail(kErrTCCMacOSOnly);
      },
      [&] { return now; });
  EXPECT_TRUE(tcc.Get().second);
  now += std::chrono::seconds(59);
  EXPECT_EQ(tcc.Get().second->Text(), "TCC is macOS-only");
  EXPECT_EQ(reads, 1);
  now += std::chrono::seconds(1);
  (void)tcc.Get();
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace tovra::daemon
