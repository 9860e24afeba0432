#include "internal/sqlite/stmt.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::sqlite {
namespace {

// One failed bind fails its own run only: after Reset the statement takes
// fresh values again.
TEST(SqliteStmt, BindErrorEndsWithReset) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(Exec(db, "CREATE TABLE t (v TEXT)").has_value());
  {
    Stmt ins(db, "INSERT INTO t (v) VALUES (?)");
    ASSERT_FALSE(ins.error().has_value());
    ins.Bind("one").Bind("no such parameter");
    EXPECT_FALSE(ins.Run().has_value());
    ins.Reset();
    std::string kept = "two";
    ins.BindNoCopy(kept);
    EXPECT_EQ(ins.Run().value_or(-1), 1);
    ins.Reset();
  }
  {
    Stmt bad(db, "INSERT INTO missing (v) VALUES (?)");
    ASSERT_TRUE(bad.error().has_value());
    bad.Reset();
    EXPECT_FALSE(bad.Run().has_value());  // a prepare error stays
  }
  {
    Stmt q(db, "SELECT group_concat(v) FROM t");
    ASSERT_TRUE(q.Step().value_or(false));
    EXPECT_EQ(q.Text(0), "two");
  }
  // Every statement is finalised by now, so the close really closes.
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(SqliteStmt, NullsAndOptionalsRoundTrip) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(Exec(db, "CREATE TABLE t (s TEXT, i INTEGER, d REAL)").has_value());
  {
    Stmt ins(db, "INSERT INTO t VALUES (?, ?, ?)");
    ins.Bind(std::optional<std::string>()).BindInt(std::optional<int64_t>(7)).BindDouble(std::optional<double>());
    ASSERT_EQ(ins.Run().value_or(-1), 1);
  }
  {
    Stmt q(db, "SELECT s, i, d FROM t");
    ASSERT_TRUE(q.Step().value_or(false));
    EXPECT_TRUE(q.IsNull(0));
    EXPECT_EQ(q.Text(0), "");
    EXPECT_EQ(q.OptText(0), std::nullopt);
    EXPECT_EQ(q.OptInt(1), std::optional<int64_t>(7));
    EXPECT_EQ(q.OptDouble(2), std::nullopt);
    EXPECT_FALSE(q.Step().value_or(true));
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace tovra::sqlite
