#include "internal/sqlite/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/sqlite/open.h"
#include "internal/testutil/temp_env.h"

namespace tovra::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A counted store over one connection, as the stores build theirs.
class CountedFake {
 public:
  CountedFake(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  ~CountedFake() { (void)CloseNow(); }
  OpenCount& open_count() { return count_; }
  Status Close() { return Writers::Process().Close(path_, *this, [this] { return CloseNow(); }); }
  Status CloseNow() {
    if (!count_.MarkClosed()) return {};
    ++closes_;
    sqlite3_close(db_);
    return {};
  }
  const std::string& path() const { return path_; }
  int closes() const { return closes_; }

 private:
  std::string path_;
  sqlite3* db_;
  OpenCount count_;
  int closes_ = 0;
};

// A connection shared while anyone holds it.
struct SharedFake {
  explicit SharedFake(sqlite3* d) : db(d) {}
  ~SharedFake() { sqlite3_close(db); }
  sqlite3* db;
};

Result<sqlite3*> Connect(const std::string& real) {
  return OpenConnection(real, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<std::shared_ptr<CountedFake>> OpenCounted(std::string_view path, std::atomic<int>& made) {
  return Writers::Process().Open<CountedFake>(path, [&](const std::string& real) -> Result<std::shared_ptr<CountedFake>> {
    auto db = Connect(real);
    if (!db) return Fail(db.error());
    ++made;
    return std::make_shared<CountedFake>(real, *db);
  });
}

Result<std::shared_ptr<SharedFake>> OpenShared(std::string_view path, std::atomic<int>& made) {
  return Writers::Process().Open<SharedFake>(path, [&](const std::string& real) -> Result<std::shared_ptr<SharedFake>> {
    auto db = Connect(real);
    if (!db) return Fail(db.error());
    ++made;
    return std::make_shared<SharedFake>(*db);
  });
}

TEST(SqliteWriters, EverySpellingOfOneFileSharesOneStoreUntilTheLastClose) {
  testutil::TempEnv env;
  const fs::path data = env.Path("data");
  fs::create_directories(data / "sub");
  fs::create_directory_symlink(data, env.Path("alias"));
  const std::vector<std::string> spellings = {
      (data / "s.db").string(),
      (data / "." / "s.db").string(),
      (data / "sub" / ".." / "s.db").string(),  // an alias folder with no link in it
      (env.Path("alias") / "s.db").string(),
      (env.Path("alias") / ".." / "data" / "s.db").string(),
  };
  std::atomic<int> made = 0;
  std::vector<std::shared_ptr<CountedFake>> opened;
  for (const std::string& p : spellings) {
    auto s = OpenCounted(p, made);
    ASSERT_TRUE(s.has_value()) << p << ": " << s.error().Text();
    opened.push_back(*s);
  }
  EXPECT_EQ(made, 1);
  for (const auto& s : opened) EXPECT_EQ(s.get(), opened.front().get());
  EXPECT_EQ(opened.front()->path(), RealDBPath((data / "s.db").string()));

  // Every Close but the last leaves the store serving, and handed out again.
  for (size_t i = 0; i + 1 < opened.size(); ++i) ASSERT_TRUE(opened[i]->Close().has_value());
  EXPECT_EQ(opened.back()->closes(), 0);
  auto again = OpenCounted((data / "s.db").string(), made);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), opened.back().get());
  ASSERT_TRUE((*again)->Close().has_value());
  ASSERT_TRUE(opened.back()->Close().has_value());
  EXPECT_EQ(opened.back()->closes(), 1);
  ASSERT_TRUE(opened.back()->Close().has_value());  // a stray Close finds nothing to do
  EXPECT_EQ(opened.back()->closes(), 1);

  auto fresh = OpenCounted(env.Path("alias/s.db").string(), made);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), opened.back().get());
  EXPECT_EQ(made, 2);
  ASSERT_TRUE((*fresh)->Close().has_value());
}

TEST(SqliteWriters, ALinkAtTheFileIsRefusedBesideTheOpenStore) {
  testutil::TempEnv env;
  fs::create_directories(env.Path("data"));
  fs::create_directories(env.Path("other"));
  std::atomic<int> made = 0;
  auto store = OpenCounted(env.Path("data/s.db").string(), made);
  ASSERT_TRUE(store.has_value());
  fs::create_symlink(env.Path("data/s.db"), env.Path("other/s.db"));

  auto linked = OpenCounted(env.Path("other/s.db").string(), made);
  ASSERT_FALSE(linked.has_value());
  EXPECT_THAT(linked.error().Text(), HasSubstr("safeopen: leaf is a symlink: "));
  EXPECT_EQ(made, 1);
  // Nothing was registered for the refused name, and the store serves on.
  auto again = OpenCounted(env.Path("other/s.db").string(), made);
  EXPECT_FALSE(again.has_value());
  auto same = OpenCounted(env.Path("data/s.db").string(), made);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), store->get());
  ASSERT_TRUE((*same)->Close().has_value());
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(SqliteWriters, AStoreClosedOutsideTheRegistryIsNotHandedOut) {
  testutil::TempEnv env;
  std::atomic<int> made = 0;
  const std::string path = env.Path("s.db").string();
  auto first = OpenCounted(path, made);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->CloseNow().has_value());
  auto second = OpenCounted(path, made);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ(made, 2);
  // The old store's late Close leaves the new one registered.
  ASSERT_TRUE((*first)->Close().has_value());
  auto third = OpenCounted(path, made);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->get(), second->get());
  ASSERT_TRUE((*third)->Close().has_value());
  ASSERT_TRUE((*second)->Close().has_value());
  EXPECT_EQ((*second)->closes(), 1);
}

TEST(SqliteWriters, AnUncountedStoreIsSharedWhileHeld) {
  testutil::TempEnv env;
  fs::create_directories(env.Path("data"));
  fs::create_directory_symlink(env.Path("data"), env.Path("alias"));
  std::atomic<int> made = 0;
  auto a = OpenShared(env.Path("data/s.db").string(), made);
  auto b = OpenShared(env.Path("alias/s.db").string(), made);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(made, 1);
  a->reset();
  b->reset();
  auto c = OpenShared(env.Path("data/s.db").string(), made);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(made, 2);

  // One file is one kind of store.
  auto other = OpenCounted(env.Path("alias/s.db").string(), made);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(),
            "sqlite: " + RealDBPath(env.Path("data/s.db").string()) + " is already open as another store");
}

TEST(SqliteWriters, ConcurrentOpensMakeOneStore) {
  testutil::TempEnv env;
  const std::string path = env.Path("s.db").string();
  std::atomic<int> made = 0;
  std::vector<std::shared_ptr<CountedFake>> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto s = OpenCounted(path, made);
        if (s) got[i] = *s;
      });
    }
  }
  EXPECT_EQ(made, 1);
  for (const auto& s : got) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s.get(), got.front().get());
  }
  {
    std::vector<std::jthread> threads;
    for (auto& s : got) threads.emplace_back([&s] { (void)s->Close(); });
  }
  EXPECT_EQ(got.front()->closes(), 1);
}

TEST(SqliteWriters, AFailedOpenRegistersNothing) {
  testutil::TempEnv env;
  const std::string path = env.Path("s.db").string();
  std::atomic<int> calls = 0;
  auto failing = Writers::Process().Open<CountedFake>(path, [&](const std::string&) -> Result<std::shared_ptr<CountedFake>> {
    ++calls;
    return Fail("open failed");
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Text(), "open failed");
  std::atomic<int> made = 0;
  auto ok = OpenCounted(path, made);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(made, 1);
  ASSERT_TRUE((*ok)->Close().has_value());
}

}  // namespace
}  // namespace tovra::sqlite
