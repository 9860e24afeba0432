#include "internal/packlife/records.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::packlife {
namespace {

PackAdoptionRecord Rec(std::string tenant, std::int64_t serial, std::string sig = "c2ln") {
  return {std::move(tenant), serial, "sha256:00", std::move(sig), "k1", "body", SysTime{}};
}

TEST(RecordStore, RoundTripsAndWritesNoTemporaryFile) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  RecordStore store(dir);
  PackAdoptionRecord r = Rec("T", 7);
  r.adopted_at = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1) + std::chrono::nanoseconds(5);
  store.SavePackRecord(kWireRecordFile, r);
  const std::string text = testutil::ReadFile(env.Path("data") / std::string(kWireRecordFile));
  EXPECT_EQ(text.find("{\n  \"tenant_id\": \"T\",\n  \"serial\": 7,"), 0u) << text;
  EXPECT_NE(text.find("\"pack_b64\": \"Ym9keQ==\""), std::string::npos);
  auto back = store.LoadPackRecord(kWireRecordFile);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pack_body, "body");
  EXPECT_EQ(back->adopted_at, r.adopted_at);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

TEST(RecordStore, FloorsPerTenantAndBadFilesCountAsAbsent) {
  testutil::TempEnv env;
  const auto dir = env.Path("data");
  RecordStore store(dir.string());
  EXPECT_EQ(store.SerialFloor("T"), 0);
  EXPECT_FALSE(store.RecordedSignature());
  EXPECT_FALSE(store.RevisionFloorFor("T", "A").variant_recorded);

  store.SavePackRecord(kWireRecordFile, Rec("T", 7));
  store.SavePackRecord(kLegacyRecordFile, Rec("T", 9));
  EXPECT_EQ(store.SerialFloor("T"), 9);
  EXPECT_EQ(store.SerialFloor("U"), 0);

  store.SavePackRecord(kLegacyRecordFile, Rec("T", -1, ""));
  EXPECT_EQ(store.SerialFloor("T"), 7);
  testutil::WriteFile(dir / std::string(kWireRecordFile), "{not json");
  EXPECT_EQ(store.SerialFloor("T"), 0);
  EXPECT_FALSE(store.RecordedSignature());  // the legacy record has no signature
  testutil::WriteFile(dir / std::string(kWireRecordFile), std::string(9 * 1000 * 1000, ' '));
  EXPECT_FALSE(store.LoadPackRecord(kWireRecordFile));

  store.SaveVariantRecord({"T", "A", 4, "sha256:00", SysTime{}});
  EXPECT_EQ(store.RevisionFloorFor("T", "A").floor, 4);
  EXPECT_TRUE(store.RevisionFloorFor("T", "B").variant_recorded);
  EXPECT_EQ(store.RevisionFloorFor("T", "B").floor, 0);
  EXPECT_FALSE(store.RevisionFloorFor("U", "A").variant_recorded);
}

TEST(RecordStore, NoFolderReadsAndWritesNothing) {
  RecordStore store("");
  store.SavePackRecord(kWireRecordFile, Rec("T", 7));
  EXPECT_FALSE(store.LoadPackRecord(kWireRecordFile));
  EXPECT_EQ(store.SerialFloor("T"), 0);
}

}  // namespace
}  // namespace tovra::packlife
