#include "internal/daemon/active_pack.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/packlife/pack_test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using packlife::testing::TestKey;

DaemonBuild BuildWith(const std::string& data_dir, std::string source, std::string exec_confirm = "") {
  DaemonBuild b;
  b.data_dir = data_dir;
  b.config = std::make_shared<cloud::DaemonConfig>();
  b.config->policy_source.value = std::move(source);
  b.config->file_telemetry.exec_confirm = std::move(exec_confirm);
  return b;
}

TEST(WireActivePack, ReloadsTheSignedRecordOnlyForThePackSource) {
  testutil::TempEnv env;
  TestKey key;
  const std::string dir = env.Path("data").string();
  const std::string body = packlife::testing::PackBody("T", 4);
  packlife::RecordStore(dir).SavePackRecord(
      packlife::kWireRecordFile, {"T", 4, packlife::testing::DigestOf(body), key.Sign(body), "k1", body, {}});
  struct Case {
    std::string source;
    bool want_held;
  };
  for (const Case& c : std::vector<Case>{{"pack", true}, {"legacy", false}}) {
    DaemonParts parts;
    WireActivePack(parts, BuildWith(dir, c.source));
    EXPECT_EQ(parts.active_pack != nullptr, c.want_held) << c.source;
    if (!c.want_held) continue;
    EXPECT_EQ(parts.active_pack->HeldDigest(), packlife::testing::DigestOf(body));
    ASSERT_TRUE(parts.heartbeat_pack_report);
    EXPECT_EQ(parts.heartbeat_pack_report()->serial, 4);
  }
}

TEST(WireExecConfirm, OnOffAndRefused) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  {
    DaemonParts parts;
    WireExecConfirm(parts, BuildWith(dir, "pack", "on"));
    ASSERT_TRUE(parts.exec_confirmer);
    EXPECT_EQ(parts.exec_confirmer->Health().label, packlife::kNoVisibilityLabel);
    ASSERT_TRUE(parts.file_telemetry_health);
    const std::optional<std::string> health = parts.file_telemetry_health();
    ASSERT_TRUE(health);
    EXPECT_NE(health->find(R"("exec_confirm":{"enabled":true,"label":")"), std::string::npos) << *health;
    // The stored copy of an observed vector is masked by the daemon's masker.
    EXPECT_EQ(parts.exec_confirmer->MaskedArgvJSON({"tool", "--password", "hunter2"}).find("hunter2"),
              std::string::npos);
  }
  DaemonParts off;
  WireExecConfirm(off, BuildWith(dir, "pack", "off"));
  EXPECT_FALSE(off.exec_confirmer);
  ASSERT_TRUE(off.file_telemetry_health);
  EXPECT_FALSE(off.file_telemetry_health());
  DaemonBuild refused = BuildWith(dir, "pack", "on");
  refused.config->file_telemetry.exec_confirm_refused = true;
  DaemonParts parts;
  WireExecConfirm(parts, refused);
  EXPECT_FALSE(parts.exec_confirmer);
}

}  // namespace
}  // namespace tovra::daemon
