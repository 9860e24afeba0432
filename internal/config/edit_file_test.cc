#include "internal/config/edit_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

// Temporary files of the editor left in the folder.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".config-edit-")) out.push_back(name);
  }
  return out;
}

ReadFunc ReadOf(const std::string& path) {
  return [path]() -> Result<FileContent> {
    std::error_code ec;
    if (!fs::exists(path, ec)) return FileContent{"", true};
    return FileContent{ReadFile(path), false};
  };
}

TransformFunc Append(std::string suffix) {
  return [suffix](std::string_view bytes, bool) -> Result<std::string> {
    return std::string(bytes) + suffix;
  };
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(EditFileTest, ReplacesTheFileWithTheBitsAndLeavesNoTemporary) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  WriteFile(path, "a: 1\n");
  ASSERT_TRUE(EditFile(path, ReadOf(path), Append("b: 2\n"), 0640));
  EXPECT_EQ(ReadFile(path), "a: 1\nb: 2\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_TRUE(Leftovers(env.root()).empty());

  // A missing file is created.
  const std::string fresh = env.Path("fresh.yaml");
  bool saw_missing = false;
  ASSERT_TRUE(EditFile(fresh, ReadOf(fresh),
                       [&](std::string_view, bool missing) -> Result<std::string> {
                         saw_missing = missing;
                         return std::string("new\n");
                       },
                       0600));
  EXPECT_TRUE(saw_missing);
  EXPECT_EQ(ReadFile(fresh), "new\n");
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(EditFileTest, ALinkOnThePathIsRefusedBeforeAnythingIsWritten) {
  TempEnv env;
  const fs::path real = env.Path("real");
  fs::create_directories(real);
  WriteFile(real / "config.yaml", "a: 1\n");
  fs::create_directory_symlink(real, env.Path("linked"));
  const std::string via_dir = (env.Path("linked") / "config.yaml").string();
  fs::create_symlink(real / "config.yaml", env.Path("leaf.yaml"));
  for (const std::string& path : {via_dir, env.Path("leaf.yaml").string()}) {
    bool transformed = false;
    Status st = EditFile(path, ReadOf(path),
                         [&](std::string_view b, bool) -> Result<std::string> {
                           transformed = true;
                           return std::string(b) + "b: 2\n";
                         },
                         0600);
    ASSERT_FALSE(st) << path;
    EXPECT_THAT(st.error().Text(), HasSubstr("is a link or junction")) << path;
    EXPECT_FALSE(transformed) << path;
  }
  EXPECT_EQ(ReadFile(real / "config.yaml"), "a: 1\n");
  EXPECT_TRUE(Leftovers(real).empty());
}

TEST(EditFileTest, AFileThatKeepsChangingIsNotWritten) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  WriteFile(path, "original\n");
  int reads = 0;
  ReadFunc changing = [&]() -> Result<FileContent> {
    ++reads;
    return FileContent{"version " + std::to_string(reads), false};
  };
  auto st = EditFile(path, changing, Append("x"), 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            path + " kept changing while it was being rewritten (5 attempts); it is not written");
  EXPECT_EQ(reads, 10);
  EXPECT_EQ(ReadFile(path), "original\n");
  EXPECT_TRUE(Leftovers(env.root()).empty());
}

TEST(EditFileTest, AChangeSeenOnceIsRetriedFromTheNewContent) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  WriteFile(path, "a\n");
  int reads = 0;
  ReadFunc read = [&]() -> Result<FileContent> {
    // Another writer changes the file between the two reads of attempt 1.
    if (++reads == 2) WriteFile(path, "b\n");
    return FileContent{ReadFile(path), false};
  };
  ASSERT_TRUE(EditFile(path, read, Append("+"), 0600));
  EXPECT_EQ(ReadFile(path), "b\n+");
  EXPECT_EQ(reads, 4);
  // Appearing or disappearing counts as a change too.
  const std::string gone = env.Path("gone.yaml");
  reads = 0;
  ReadFunc appearing = [&]() -> Result<FileContent> {
    ++reads;
    return FileContent{"", reads % 2 == 1};
  };
  EXPECT_FALSE(EditFile(gone, appearing, Append("x"), 0600));
  EXPECT_TRUE(Leftovers(env.root()).empty());
}

TEST(EditFileTest, FailuresLeaveNoTemporaryFile) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  WriteFile(path, "token: secret\n");

  // The read fails.
  auto st = EditFile(path, []() -> Result<FileContent> { return Fail("read failed"); }, Append("x"),
                     0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read failed");

  // The transform fails.
  st = EditFile(path, ReadOf(path),
                [](std::string_view, bool) -> Result<std::string> { return Fail("bad yaml"); }, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bad yaml");

  // The second read fails, after the temporary file holds the new token.
  int reads = 0;
  st = EditFile(path,
                [&]() -> Result<FileContent> {
                  if (++reads == 2) return Fail("second read failed");
                  return FileContent{"token: secret\n", false};
                },
                Append("token: new\n"), 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "second read failed");

  // The rename fails: the target is a folder that is not empty.
  const std::string dir_path = env.Path("sub/config.yaml");
  WriteFile(dir_path + "/inside", "x");
  st = EditFile(dir_path, []() -> Result<FileContent> { return FileContent{"a", false}; },
                Append("b"), 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("rename temp config to " + dir_path + ": "));

  EXPECT_EQ(ReadFile(path), "token: secret\n");
  EXPECT_TRUE(Leftovers(env.root()).empty());
  EXPECT_TRUE(Leftovers(env.Path("sub")).empty());
}

TEST(WriteSyncedTempTest, NameModeAndContent) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  auto name = WriteSyncedTemp(path, "token: t\n", 0640);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(fs::path(*name).parent_path(), env.root());
  EXPECT_THAT(fs::path(*name).filename().string(), MatchesRegex("\\.config-edit-[0-9]+\\.yaml"));
  EXPECT_EQ(ReadFile(*name), "token: t\n");
  EXPECT_EQ(ModeOf(*name), 0640u);
  auto other = WriteSyncedTemp(path, "x", 0600);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *name);

  auto missing = WriteSyncedTemp(env.Path("no/such/config.yaml"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              HasSubstr("create temp file in " + env.Path("no/such").string() + ": "));
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(WriteSyncedTempTest, AFailedWriteRemovesTheTemporaryFile) {
  TempEnv env;
  const std::string path = env.Path("config.yaml");
  // In a child whose file-size limit is one byte, the write fails with EFBIG.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1, 1};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto name = WriteSyncedTemp(path, "token: a-secret-token\n", 0600);
    bool ok = !name && name.error().Text().starts_with("write temp config: write ");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Leftovers(env.root()).empty());
}

}  // namespace
}  // namespace tovra::config
