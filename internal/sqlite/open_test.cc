#include "internal/sqlite/open.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SqliteOpen, RealPathResolvesTheFolderAsTheSystemDoes) {
  testutil::TempEnv env;
  const fs::path real = fs::canonical(env.root());
  fs::create_directories(real / "data/deep");
  fs::create_directory_symlink(real / "data/deep", real / "link");
  fs::create_symlink(real / "elsewhere.db", real / "data/linked.db");
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", (real / "data/x.db").string(), (real / "data/x.db").string()},
      {"dot", (real / "data/./x.db").string(), (real / "data/x.db").string()},
      {"linked folder", (real / "link/x.db").string(), (real / "data/deep/x.db").string()},
      // ".." after a link leaves the link's target, as open(2) does.
      {"dot-dot after a link", (real / "link/../x.db").string(), (real / "data/x.db").string()},
      {"a link at the file stays", (real / "data/linked.db").string(), (real / "data/linked.db").string()},
      {"missing folder is cleaned", (real / "none/../none/x.db").string(), (real / "none/x.db").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(RealDBPath(c.path), c.want) << c.name;
}

TEST(SqliteOpen, LinksAndSpecialFilesAtTheStoreNamesAreRefused) {
  struct Case {
    std::string name;
    std::string at;  // beside store.db
    bool dangling;
    bool fifo;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link at the database", "store.db", false, false, "safeopen: leaf is a symlink: "},
      {"dangling link at the database", "store.db", true, false, "safeopen: leaf is a symlink: "},
      {"link at -wal", "store.db-wal", false, false, "safeopen: leaf is a symlink: "},
      {"link at -shm", "store.db-shm", false, false, "safeopen: leaf is a symlink: "},
      {"link at -journal", "store.db-journal", false, false, "safeopen: leaf is a symlink: "},
      {"fifo at -wal", "store.db-wal", false, true, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    const fs::path data = env.Path("data");
    fs::create_directories(data);
    testutil::WriteFile(env.Path("outside/target"), "kept");
    const fs::path at = data / c.at;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      fs::create_symlink(env.Path(c.dangling ? "outside/absent" : "outside/target"), at);
    }
    auto db = OpenConnection((data / "store.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(db.error().Text(), HasSubstr(fs::canonical(data).string()));
    EXPECT_EQ(testutil::ReadFile(env.Path("outside/target")), "kept");
    EXPECT_FALSE(fs::exists(env.Path("outside/absent")));
    if (c.at != "store.db") EXPECT_FALSE(fs::exists(data / "store.db"));
  }
}

TEST(SqliteOpen, RegularFilesOpenAndTakeWAL) {
  testutil::TempEnv env;
  const std::string file = env.Path("store.db").string();
  auto db = OpenConnection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(SetWAL(*db).value_or(""), "wal");
  ASSERT_TRUE(Exec(*db, "CREATE TABLE t (v TEXT)").has_value());
  EXPECT_TRUE(fs::is_regular_file(file + "-wal"));
  EXPECT_EQ(sqlite3_close(*db), SQLITE_OK);

  // A second connection passes the checks with the companions in place.
  auto again = OpenConnection(file, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(sqlite3_close(*again), SQLITE_OK);

  auto memory = OpenConnection(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(SetWAL(*memory).value_or(""), "memory");
  EXPECT_EQ(sqlite3_close(*memory), SQLITE_OK);
}

}  // namespace
}  // namespace tovra::sqlite
