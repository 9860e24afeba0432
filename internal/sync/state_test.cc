#include "internal/sync/state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::sync {
namespace {

class LoadStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
    dir_ = env_.Path("data").string();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { log::SetWriter(nullptr); }

  std::string StatePath() const { return dir_ + "/sync.json"; }

  testutil::TempEnv env_;
  std::shared_ptr<log::CaptureWriter> capture_;
  std::string dir_;
};

TEST_F(LoadStateTest, ReadsBothFields) {
  testutil::WriteFile(StatePath(), R"({"last_synced_id": 4211, "last_synced_at": "2025-03-01T10:00:00Z"})");
  State s = LoadState(dir_);
  EXPECT_EQ(s.last_synced_id, 4211);
  EXPECT_EQ(s.last_synced_at, "2025-03-01T10:00:00Z");
  EXPECT_TRUE(capture_->Writes().empty());
}

TEST_F(LoadStateTest, UnreadableFilesGiveTheZeroCursorSilently) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}},
      {"one byte over the cap",
       [](const std::string& path) { testutil::WriteFile(path, std::string(kStateFileCap + 1, ' ')); }},
      {"a link to a valid cursor",
       [this](const std::string& path) {
         const std::string target = env_.Path("elsewhere.json").string();
         testutil::WriteFile(target, R"({"last_synced_id": 9, "last_synced_at": "x"})");
         std::filesystem::create_symlink(target, path);
       }},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(StatePath());
    c.make(StatePath());
    State s = LoadState(dir_);
    EXPECT_EQ(s.last_synced_id, 0) << c.name;
    EXPECT_EQ(s.last_synced_at, "") << c.name;
    EXPECT_TRUE(capture_->Writes().empty()) << c.name;
  }
}

TEST_F(LoadStateTest, FileAtTheCapIsRead) {
  std::string body = R"({"last_synced_id": 7})";
  body.append(kStateFileCap - body.size(), ' ');
  testutil::WriteFile(StatePath(), body);
  EXPECT_EQ(LoadState(dir_).last_synced_id, 7);
}

TEST_F(LoadStateTest, UndecodableFilesWarnAndGiveTheZeroCursor) {
  struct Case {
    std::string body;
    std::string reason;  // the decoding error shown in the warning
  };
  const std::vector<Case> cases = {
      {"{", "unexpected end of JSON input"},
      {"[1]", "json: cannot decode array into the record State"},
      {R"({"last_synced_id": "12", "last_synced_at": "t"})",
       "json: cannot decode string into the field State.last_synced_id of type integer"},
      {R"({"last_synced_id": 1.5})",
       "json: cannot decode number 1.5 into the field State.last_synced_id of type integer"},
  };
  for (const Case& c : cases) {
    log::ResetForTesting();
    testutil::WriteFile(StatePath(), c.body);
    State s = LoadState(dir_);
    EXPECT_EQ(s.last_synced_id, 0) << c.body;
    EXPECT_EQ(s.last_synced_at, "") << c.body;
    auto lines = log::RecentLines(10);
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_EQ(lines[0], "tovra:warn sync: " + StatePath() + " is unparseable (" + c.reason +
                            "); treating this host as never synced, which makes the audit tail check compare "
                            "against an empty cursor")
        << c.body;
  }
}

TEST_F(LoadStateTest, NullAndUnknownMembersLeaveTheDefaults) {
  testutil::WriteFile(StatePath(), R"({"last_synced_at": "then", "other": [1, 2]})");
  State s = LoadState(dir_);
  EXPECT_EQ(s.last_synced_id, 0);
  EXPECT_EQ(s.last_synced_at, "then");
  testutil::WriteFile(StatePath(), "null");
  s = LoadState(dir_);
  EXPECT_EQ(s.last_synced_id, 0);
  EXPECT_EQ(s.last_synced_at, "");
  EXPECT_TRUE(capture_->Writes().empty());
}

}  // namespace
}  // namespace tovra::sync
