#include "internal/sqlite/stored_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sqlite/stmt.h"

namespace tovra::sqlite {
namespace {

TEST(SqliteTime, StoredTimesCompareByTheirTimeWhateverTheFractionWidth) {
  // As text, "…07Z" sorts after "…07.5Z" and "…07.5Z" after "…07.51Z".
  const std::vector<std::string> ascending = {"2025-03-04T05:06:06.999999999Z", "2025-03-04T05:06:07Z",
                                              "2025-03-04T05:06:07.000000001Z", "2025-03-04T05:06:07.5Z",
                                              "2025-03-04T05:06:07.51Z", "2025-03-04T06:06:07.52+01:00"};
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ParsedTimeNs(ascending[i - 1]).value(), ParsedTimeNs(ascending[i]).value()) << ascending[i];
  }
  EXPECT_FALSE(ParsedTimeNs("not a time").has_value());
}

TEST(SqliteTime, SqlReadsStoredTimesThroughTheFunction) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  RegisterStoredTimeNs(db);
  {
    Stmt q(db, "SELECT stored_time_ns(?), stored_time_ns(?), stored_time_ns(42)");
    q.Bind("1970-01-01T00:00:01.5Z").Bind("soon");
    ASSERT_TRUE(q.Step().value_or(false));
    EXPECT_EQ(q.Int(0), 1500000000);
    EXPECT_TRUE(q.IsNull(1));
    EXPECT_TRUE(q.IsNull(2));  // not a text
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace tovra::sqlite
