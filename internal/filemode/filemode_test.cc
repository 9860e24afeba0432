#include "internal/filemode/filemode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testutil/temp_env.h"

namespace tovra::filemode {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

TEST(EnsureDataDirTest, CreatesMissingParents) {
  testutil::TempEnv env;
  UmaskGuard mask(022);
  const std::string dir = env.Path("ProgramData/Tovra/data/stores").string();
  ASSERT_TRUE(EnsureDataDir(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ModeOf(dir), 0711u);
  EXPECT_EQ(ModeOf(env.Path("ProgramData/Tovra").string()), 0711u);
}

TEST(EnsureDataDirTest, ExistingDirectoryIsUnchanged) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  fs::create_directory(dir);
  chmod(dir.c_str(), 0750);
  testutil::WriteFile(dir + "/keep", "k");
  ASSERT_TRUE(EnsureDataDir(dir).has_value());
  ASSERT_TRUE(EnsureDataDir(dir + "/").has_value());
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(testutil::ReadFile(dir + "/keep"), "k");
}

TEST(EnsureDataDirTest, FailuresAreReturned) {
  testutil::TempEnv env;
  const std::string file = env.Path("file").string();
  testutil::WriteFile(file, "x");
  auto on_file = EnsureDataDir(file);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().Text(), "mkdir " + file + ": Not a directory");
  auto under_file = EnsureDataDir(file + "/sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(Is(under_file.error(), std::errc::not_a_directory));
}

TEST(MkdirEachTest, CreatesTheStepsAndTheLastWithItsOwnBits) {
  testutil::TempEnv env;
  UmaskGuard mask(022);
  const std::string top = env.Path("a").string();
  const std::string dir = top + "/b/c";
  ASSERT_TRUE(MkdirEach(dir, 0755, 0700).has_value());
  EXPECT_EQ(ModeOf(top), 0755u);
  EXPECT_EQ(ModeOf(top + "/b"), 0755u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Existing steps are passed over and keep their bits.
  chmod(dir.c_str(), 0750);
  ASSERT_TRUE(MkdirEach(dir + "/", 0755, 0700).has_value());
  EXPECT_EQ(ModeOf(dir), 0750u);
}

TEST(MkdirEachTest, AFileOnTheWayIsPassedOverAndTheNextStepFails) {
  testutil::TempEnv env;
  const std::string file = env.Path("file").string();
  testutil::WriteFile(file, "x");
  // What stands at the last step is the caller's to judge.
  EXPECT_TRUE(MkdirEach(file, 0755, 0700).has_value());
  auto under_file = MkdirEach(file + "/sub/leaf", 0755, 0700);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().Text(), "mkdir " + file + "/sub: Not a directory");
}

TEST(SQLiteSidecarsTest, Names) {
  EXPECT_THAT(SQLiteSidecars("/d/x.db"), ElementsAre("/d/x.db", "/d/x.db-wal", "/d/x.db-shm", "/d/x.db-journal"));
}

TEST(SecureSQLiteTest, TightensExistingFilesAndWarnsOnOthers) {
  testutil::TempEnv env;
  std::vector<std::string> warnings;
  SetWarnLogger([&](std::string_view m) { warnings.emplace_back(m); });
  const std::string db = env.Path("x.db").string();
  testutil::WriteFile(db, "db");
  testutil::WriteFile(db + "-wal", "wal");
  chmod(db.c_str(), 0644);
  chmod((db + "-wal").c_str(), 0666);
  const std::string other = env.Path("other").string();
  testutil::WriteFile(other, "o");
  chmod(other.c_str(), 0644);
  fs::create_symlink(other, db + "-journal");
  ASSERT_EQ(mkfifo((db + "-shm").c_str(), 0644), 0);

  SecureSQLite(db);

  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ModeOf(db + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(other), 0644u);
  EXPECT_EQ(ModeOf(db + "-shm"), 0644u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "filemode: could not restrict " + db +
                             "-shm to owner-only access: safeopen: not a regular file: " + db + "-shm is p---------");
  EXPECT_EQ(warnings[1], "filemode: could not restrict " + db +
                             "-journal to owner-only access: safeopen: leaf is a symlink: " + db + "-journal");

  // Only the database file present: no warning.
  warnings.clear();
  const std::string lone = env.Path("lone.db").string();
  testutil::WriteFile(lone, "");
  SecureSQLite(lone);
  EXPECT_EQ(ModeOf(lone), 0600u);
  EXPECT_TRUE(warnings.empty());
  SetWarnLogger([](std::string_view) {});
}

// Whether a process other than this one sees a write lock on path's first byte.
bool LockedForOthers(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(SecureSQLiteTest, KeepsTheLocksOfTheProcesssOpenConnections) {
  // SQLite's locks are POSIX record locks, which a process loses on all of a
  // file when it closes any descriptor of it.
  testutil::TempEnv env;
  const std::string db = env.Path("x.db").string();
  for (const std::string& name : {db, db + "-wal", db + "-shm"}) testutil::WriteFile(name, "x");
  std::vector<int> fds;
  for (const std::string& name : {db, db + "-wal", db + "-shm"}) {
    const int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    fds.push_back(fd);
  }
  SecureSQLite(db);
  for (const std::string& name : {db, db + "-wal", db + "-shm"}) {
    EXPECT_EQ(ModeOf(name), 0600u) << name;
    EXPECT_TRUE(LockedForOthers(name)) << name << " lost its lock";
  }
  for (int fd : fds) ::close(fd);
}

TEST(SetWarnLoggerTest, EmptyFunctionKeepsTheCurrentOne) {
  testutil::TempEnv env;
  int calls = 0;
  SetWarnLogger([&](std::string_view) { ++calls; });
  SetWarnLogger(nullptr);
  fs::create_symlink(env.Path("t").string(), env.Path("db").string());
  SecureSQLite(env.Path("db").string());
  EXPECT_EQ(calls, 1);
  SetWarnLogger([](std::string_view) {});
}

}  // namespace
}  // namespace tovra::filemode
