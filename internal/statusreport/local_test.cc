#include <sqlite3.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/approval/store.h"
#include "internal/audit/db.h"
#include "internal/auth/db.h"
#include "internal/statusreport/report.h"
#include "internal/testutil/temp_env.h"

namespace tovra::statusreport {
namespace {

// Runs SQL on the file directly, as someone editing it on disk would.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

class LocalReport : public ::testing::Test {
 protected:
  std::string Print(const OfflineInputs& in) {
    std::ostringstream out;
    PrintLocalReport(out, in);
    // The database's size depends on the page layout SQLite chose.
    return std::regex_replace(out.str(), std::regex("DB size:       [0-9.]+ MB"), "DB size:       N MB");
  }
  testutil::TempEnv env_;
  std::string dir_ = env_.Path("data").string();
};

TEST_F(LocalReport, DefaultsWithNoStoresSayWhatIsMissing) {
  OfflineInputs in{dir_, 1, 1, "", false, 0};
  const std::string got = Print(in);
  EXPECT_EQ(got.rfind("Tovra Status\n  Data dir: " + dir_ + "\n  Policy:   v1, 1 server(s), fail_mode=closed\n\n"
                      "  Approvals\n    unavailable (",
                      0),
            0u)
      << got;
  EXPECT_EQ(got.find("Audit Log"), std::string::npos);
  EXPECT_EQ(got.find("Agents"), std::string::npos);
}

TEST_F(LocalReport, StoresAuditAgentsAndAnUnrecognisedApprovalStatus) {
  {
    auto a = audit::OpenDB(dir_);
    ASSERT_TRUE(a) << a.error().Text();
    (void)(*a)->Close();
    auto r = auth::OpenDB(dir_);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE((*r)->CreateAgent("alpha", "claude-code", "", "", "test"));
    ASSERT_TRUE((*r)->CreateAgent("beta", "cursor", "", "", "test"));
    (void)(*r)->Close();
    auto s = approval::DB::Open(dir_);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600));
    (void)(*s)->Close();
  }
  const std::string cols = "(timestamp, server_name, direction, method, verdict, risk_level, signature, public_key)";
  RawExec(dir_ + "/tovra.db", "INSERT INTO audit_log " + cols +
                                  " VALUES ('2026-12-28T10:00:00Z','s','d','m','allow','low','',''),"
                                  "('2026-12-28T10:05:00Z','s','d','m','deny','high','',''),"
                                  "('2026-12-28T10:09:00Z','s','d','m','allow','critical','','')");
  RawExec(dir_ + "/auth.db", "UPDATE agents SET status='revoked' WHERE name='beta'");
  RawExec(dir_ + "/approvals.db",
          "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, server_name, status, created_at, "
          "expires_at) VALUES ('w', 'a', 'n', 't', 'x', 'weird', 'a', 'b')");
  OfflineInputs in{dir_, 3, 2, "open", true, 0};
  EXPECT_EQ(Print(in), "Tovra Status\n"
                       "  Data dir: " + dir_ + "\n"
                       "  Policy:   v3, 2 server(s), fail_mode=open\n"
                       "  Approval: required (timeout=300s)\n"
                       "\n  Audit Log\n"
                       "    Total entries: 3\n"
                       "    Denied:        1\n"
                       "    High risk:     2\n"
                       "    Last entry:    2026-12-28T10:09:00Z\n"
                       "    DB size:       N MB\n"
                       "\n  Agents\n"
                       "    Total:  2\n"
                       "    Active: 1\n"
                       "\n  Approvals\n"
                       "    Pending: 1\n"
                       "    Expired undecided: 0\n"
                       "    Unrecognised status: 1 ([weird]) \u2014 schema drift or a downgraded binary\n");
}

}  // namespace
}  // namespace tovra::statusreport
