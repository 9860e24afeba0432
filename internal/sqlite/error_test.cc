#include "internal/sqlite/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/sqlite/open.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::sqlite {
namespace {

TEST(SqliteErrors, ClassifiersUseTheCodesAndTheTexts) {
  const Error busy = Error("x").WithDetail(std::make_shared<Code>(SQLITE_BUSY, SQLITE_BUSY));
  const Error unique = Error("x").WithDetail(std::make_shared<Code>(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE));
  const Error pk = Error("x").WithDetail(std::make_shared<Code>(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY));
  const Error notnull = Error("NOT NULL constraint failed: t.c")
                            .WithDetail(std::make_shared<Code>(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL));
  EXPECT_TRUE(IsBusy(busy));
  EXPECT_TRUE(IsBusy(Wrap(Error("database table is locked"), "insert")));
  EXPECT_FALSE(IsBusy(unique));
  EXPECT_TRUE(IsUniqueViolation(Wrap(unique, "insert")));
  EXPECT_TRUE(IsUniqueViolation(pk));
  EXPECT_FALSE(IsUniqueViolation(notnull));
  EXPECT_FALSE(IsUniqueViolation(Error("UNIQUE constraint failed")));  // no code: not a known conflict
  EXPECT_TRUE(IsConstraint(notnull));
  EXPECT_FALSE(IsConstraint(Error("UNIQUE constraint failed")));
  EXPECT_TRUE(IsCorruption(Error("audit db integrity check: *** in database main ***")));
  EXPECT_TRUE(IsCorruption(Error("x").WithDetail(std::make_shared<Code>(SQLITE_NOTADB, SQLITE_NOTADB))));
  EXPECT_FALSE(IsCorruption(busy));
}

// Failures of real statements keep SQLite's codes, in either text.
TEST(SqliteErrors, StatementFailuresCarryTheirCodes) {
  struct Case {
    std::string name;
    std::string sql;
    ErrorText text;
    int extended;
    bool unique;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"unique, with code", "INSERT INTO t VALUES ('a', 'x')", ErrorText::kWithCode, SQLITE_CONSTRAINT_UNIQUE, true,
       "UNIQUE constraint failed: t.k (SQLITE_CONSTRAINT)"},
      {"unique, message only", "INSERT INTO t VALUES ('a', 'x')", ErrorText::kMessage, SQLITE_CONSTRAINT_UNIQUE, true,
       "UNIQUE constraint failed: t.k"},
      {"primary key", "INSERT INTO p VALUES (1)", ErrorText::kWithCode, SQLITE_CONSTRAINT_PRIMARYKEY, true,
       "UNIQUE constraint failed: p.id (SQLITE_CONSTRAINT)"},
      {"not null", "INSERT INTO t VALUES ('b', NULL)", ErrorText::kWithCode, SQLITE_CONSTRAINT_NOTNULL, false,
       "NOT NULL constraint failed: t.n (SQLITE_CONSTRAINT)"},
      {"check", "INSERT INTO t VALUES ('toolong', 'x')", ErrorText::kMessage, SQLITE_CONSTRAINT_CHECK, false,
       "CHECK constraint failed: length(k) < 5"},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(Exec(db,
                   "CREATE TABLE t (k TEXT UNIQUE CHECK (length(k) < 5), n TEXT NOT NULL);"
                   "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                   "INSERT INTO t VALUES ('a', 'x'); INSERT INTO p VALUES (1)")
                  .has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stmt s(db, c.sql, c.text);
    auto r = s.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want_text);
    const Code* code = CodeOf(Wrap(r.error(), "insert"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->primary, SQLITE_CONSTRAINT);
    EXPECT_EQ(code->extended, c.extended);
    EXPECT_TRUE(IsConstraint(r.error()));
    EXPECT_EQ(IsUniqueViolation(r.error()), c.unique);
    EXPECT_FALSE(IsBusy(r.error()));
  }
  auto missing = Exec(db, "SELECT * FROM nowhere", ErrorText::kMessage);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "no such table: nowhere");
  EXPECT_EQ(CodeOf(missing.error())->primary, SQLITE_ERROR);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(SqliteErrors, AWriterHeldElsewhereIsBusy) {
  testutil::TempEnv env;
  const std::string file = env.Path("busy.db").string();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* holder = OpenConnection(file, flags).value();
  sqlite3* other = OpenConnection(file, flags).value();
  ASSERT_TRUE(Exec(holder, "CREATE TABLE t (v TEXT); BEGIN IMMEDIATE").has_value());
  sqlite3_busy_timeout(other, 0);
  auto st = Exec(other, "BEGIN IMMEDIATE");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "database is locked (SQLITE_BUSY)");
  EXPECT_TRUE(IsBusy(Wrap(st.error(), "begin tx")));
  EXPECT_EQ(CodeOf(st.error())->primary, SQLITE_BUSY);
  EXPECT_FALSE(IsConstraint(st.error()));
  ASSERT_TRUE(Exec(holder, "COMMIT").has_value());
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(holder), SQLITE_OK);
}

TEST(SqliteErrors, AFileThatIsNoDatabaseIsCorruption) {
  testutil::TempEnv env;
  testutil::WriteFile(env.Path("junk.db"), std::string(4096, 'j'));
  sqlite3* db = OpenConnection(env.Path("junk.db").string(), SQLITE_OPEN_READWRITE).value();
  auto st = Exec(db, "SELECT * FROM sqlite_master");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "file is not a database (SQLITE_NOTADB)");
  EXPECT_TRUE(IsCorruption(st.error()));
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace tovra::sqlite
