#include "internal/config/rotate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/edit.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/safeopen/safeopen.h"
#include "internal/testutil/temp_env.h"

namespace tovra::config {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

class RotateTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::CurrentWriter();
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  void TearDown() override { log::SetWriter(previous_); }

  std::vector<std::string> Lines() { return capture_->Writes(); }

  // No temporary file of the editor is left in the folder.
  bool NoTemporaries() {
    for (const auto& e : fs::directory_iterator(env_.root())) {
      if (e.path().filename().string().starts_with(".config-edit-")) return false;
    }
    return true;
  }

  TempEnv env_;
  std::shared_ptr<log::Writer> previous_;
  std::shared_ptr<log::CaptureWriter> capture_;
};

TEST_F(RotateTokenTest, MissingFileIsCreatedOwnerOnly) {
  const std::string path = env_.Path("config.yaml");
  ASSERT_TRUE(RotateToken(path, "tok_123", "https://api.tenant.example"));
  EXPECT_EQ(ReadFile(path), "token: tok_123\napi_url: \"https://api.tenant.example\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(Lines(), Contains(HasSubstr("config token rotated: created " + path +
                                          " (no config file existed; MDM install path)")));
  EXPECT_TRUE(NoTemporaries());
}

TEST_F(RotateTokenTest, ExistingFileKeepsItsTextAndGetsNoApiUrl) {
  const std::string path = env_.Path("config.yaml");
  WriteFile(path, "# tenant settings\napi_url: https://old   # keep\ntoken: old # rotated by the service\n");
  ASSERT_TRUE(RotateToken(path, "tok_new", "https://ignored.example"));
  EXPECT_EQ(ReadFile(path),
            "# tenant settings\napi_url: https://old   # keep\ntoken: tok_new # rotated by the service\n");
  EXPECT_THAT(Lines(), Contains(HasSubstr("config token rotated: " + path)));
  EXPECT_TRUE(NoTemporaries());
}

TEST_F(RotateTokenTest, EmptyTokenDoesNothing) {
  const std::string path = env_.Path("config.yaml");
  ASSERT_TRUE(RotateToken(path, "", "https://x"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RotateTokenTest, HostileTokenCannotAddAKey) {
  const std::string path = env_.Path("config.yaml");
  WriteFile(path, "token: old\n");
  ASSERT_TRUE(RotateToken(path, "x\nlocal_mode: true\n# c", ""));
  const std::string text = ReadFile(path);
  EXPECT_EQ(text, "token: \"x\\nlocal_mode: true\\n# c\"\n");
}

TEST_F(RotateTokenTest, LinkAtThePathIsRefused) {
  const std::string target = env_.Path("elsewhere.yaml");
  const std::string path = env_.Path("config.yaml");
  WriteFile(target, "token: old\n");
  fs::create_symlink(target, path);
  auto st = RotateToken(path, "tok", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("read config " + path + ": "));
  EXPECT_TRUE(Is(st.error(), safeopen::kErrLeafLink));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(target), "token: old\n");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RotateTokenTest, RefusalsLeaveTheFileAlone) {
  const std::string path = env_.Path("config.yaml");
  WriteFile(path, "- a\n- b\n");
  auto st = RotateToken(path, "tok", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "parse config " + path + ": the config's top level is not a mapping of keys");
  EXPECT_TRUE(Is(st.error(), kErrTopNotMapping));
  EXPECT_EQ(ReadFile(path), "- a\n- b\n");

  WriteFile(path, std::string(kRotateReadCap + 1, '#'));
  st = RotateToken(path, "tok", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), safeopen::kErrCapExceeded));

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(RotateToken(path, "tok", ""));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RotateTokenTest, ConcurrentRotationsEachApply) {
  const std::string path = env_.Path("config.yaml");
  WriteFile(path, "a: 1\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(RotateToken(path, "tok" + std::to_string(i), ""));
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("a: 1\ntoken: tok")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(NoTemporaries());
}

}  // namespace
}  // namespace tovra::config
