#include "internal/safewrite/sweep.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/log/log.h"
#include "internal/safewrite/safewrite.h"
#include "internal/testutil/temp_env.h"

namespace tovra::safewrite::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sets both times of path to `age` before now, without following a link.
void Age(const std::string& path, std::chrono::seconds age) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2];
  times[0].tv_sec = now.tv_sec - age.count();
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The pid of a child that has exited and been reaped: certainly gone.
uint64_t GonePid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
}

TEST(TempNamePIDTest, Forms) {
  struct Case {
    std::string entry;
    bool is_temp;
    uint64_t pid;
  };
  const std::vector<Case> cases = {
      {"B.tmp", true, 0},
      {"B.4120.00c0ffee12345678.tmp", true, 4120},
      {"B.1.0123456789abcdef.tmp", true, 1},
      {"B.04120.00c0ffee12345678.tmp", false, 0},
      {"B.4120.00C0FFEE12345678.tmp", false, 0},
      {"B.4120.00c0ffee1234567.tmp", false, 0},
      {"B.4120.00c0ffee123456789.tmp", false, 0},
      {"B.0.00c0ffee12345678.tmp", false, 0},
      {"B.-5.00c0ffee12345678.tmp", false, 0},
      {"B.+5.00c0ffee12345678.tmp", false, 0},
      {"B..00c0ffee12345678.tmp", false, 0},
      {"B.99999999999999999999999.00c0ffee12345678.tmp", false, 0},
      {"B.4294967296.00c0ffee12345678.tmp", true, 4294967296},
      {"B", false, 0},
      {"B.json", false, 0},
      {"C.tmp", false, 0},
      {"BB.tmp", false, 0},
      {"B.4120.00c0ffee12345678.tmp.tmp", false, 0},
      {"B.4120.00c0ffee12345678", false, 0},
  };
  for (const auto& c : cases) {
    TempNameMatch m = TempNamePID("B", c.entry);
    EXPECT_EQ(m.is_temp, c.is_temp) << c.entry;
    EXPECT_EQ(m.pid, c.pid) << c.entry;
  }
  EXPECT_TRUE(TempNamePID("state.json", "state.json.4120.00c0ffee12345678.tmp").is_temp);
  EXPECT_FALSE(TempNamePID("state.json", "state.json.4120.00c0ffee12345678.tmpx").is_temp);
}

TEST(PidGoneTest, OnlyCertainlyGonePidsInRange) {
  EXPECT_FALSE(PidGone(0));
  EXPECT_FALSE(PidGone(static_cast<uint64_t>(getpid())));
  EXPECT_FALSE(PidGone(1));
  EXPECT_FALSE(PidGone(4294967295u));
  EXPECT_FALSE(PidGone(4294967296u));
  EXPECT_FALSE(PidGone(static_cast<uint64_t>(INT32_MAX) + 1));
  EXPECT_TRUE(PidGone(GonePid()));
}

class SweepTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return env_.Path(rel).string(); }
  std::string Temp(uint64_t pid, const std::string& hex = "00c0ffee12345678") {
    return P("d/B." + std::to_string(pid) + "." + hex + ".tmp");
  }
  void SetUp() override { fs::create_directories(P("d")); }
  testutil::TempEnv env_;
};

TEST_F(SweepTest, StaleTempOfAGoneWriterIsRemoved) {
  const uint64_t gone = GonePid();
  const uint64_t running = static_cast<uint64_t>(getpid());
  struct Entry {
    std::string path;
    std::chrono::seconds age;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {Temp(gone), 7200s, false},                               // two hours old, writer gone
      {Temp(gone, "0000000000000001"), 1800s, true},            // 30 minutes old
      {Temp(running), 7200s, true},                             // writer still runs
      {Temp(1), 7200s, true},                                   // pid 1 always runs
      {Temp(4294967296u), 7200s, true},                         // outside the pid range
      {P("d/B.tmp"), 7200s, false},                             // no pid: age alone decides
      {P("d/B.0" + std::to_string(gone) + ".00c0ffee12345678.tmp"), 7200s, true},
      {P("d/B." + std::to_string(gone) + ".00C0FFEE12345678.tmp"), 7200s, true},
      {P("d/B." + std::to_string(gone) + ".00c0ffee1234567.tmp"), 7200s, true},
      {P("d/C.tmp"), 7200s, true},                              // another target's
  };
  for (const auto& e : entries) {
    testutil::WriteFile(e.path, "12345");
    Age(e.path, e.age);
  }
  SweepReport report = SweepStaleTemps(P("d/B"));
  EXPECT_EQ(report.removed, 2);
  EXPECT_EQ(report.removed_bytes, 10);
  EXPECT_EQ(report.skipped, 0);
  EXPECT_EQ(report.failed, 0);
  EXPECT_FALSE(report.list_error.has_value());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
}

TEST_F(SweepTest, NonRegularEntriesAreSkipped) {
  const uint64_t gone = GonePid();
  fs::create_directories(Temp(gone));
  Age(Temp(gone), 7200s);
  testutil::WriteFile(P("elsewhere"), "x");
  fs::create_symlink(P("elsewhere"), P("d/B.tmp"));
  Age(P("d/B.tmp"), 7200s);
  ASSERT_EQ(mkfifo(Temp(gone, "0000000000000002").c_str(), 0600), 0);
  Age(Temp(gone, "0000000000000002"), 7200s);

  SweepReport report = SweepStaleTemps(P("d/B"));
  EXPECT_EQ(report.removed, 0);
  EXPECT_EQ(report.skipped, 3);
  EXPECT_TRUE(report.first_skipped.starts_with("B.")) << report.first_skipped;
  EXPECT_TRUE(fs::is_directory(Temp(gone)));
  EXPECT_TRUE(fs::is_symlink(P("d/B.tmp")));
  EXPECT_TRUE(fs::exists(P("elsewhere")));

  std::vector<std::string> lines;
  SweepThrottles throttles;
  LogSweepReport(report, "B", P("d"), throttles, [&](std::string_view m) { lines.emplace_back(m); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "safewrite: 3 entr(ies) in " + P("d") +
                          " carry a temp-file name of B but are not temp files a writer here creates (a link, a "
                          "second name, a directory or FIFO, or another owner's file), left in place, first: " +
                          report.first_skipped + " (0 earlier report(s) suppressed)");
}

TEST_F(SweepTest, AtomicWriteSweepsAndReportsOnce) {
  log::ResetForTesting();
  const uint64_t gone = GonePid();
  testutil::WriteFile(Temp(gone), "leftover");
  Age(Temp(gone), 7200s);
  ASSERT_TRUE(WriteFileAtomic(P("d/B"), "new", 0600).has_value());
  EXPECT_FALSE(fs::exists(Temp(gone)));
  EXPECT_EQ(testutil::ReadFile(P("d/B")), "new");

  testutil::WriteFile(Temp(gone), "leftover again");
  Age(Temp(gone), 7200s);
  ASSERT_TRUE(WriteFileAtomic(P("d/B"), "newer", 0600).has_value());
  EXPECT_FALSE(fs::exists(Temp(gone)));

  int reports = 0;
  for (const std::string& line : log::RecentLines(100)) {
    if (line.find("safewrite: removed") == std::string::npos) continue;
    ++reports;
    EXPECT_EQ(line, "tovra:warn safewrite: removed 1 stale temp file(s) of B in " + P("d") +
                        " (8 bytes), left by writers that stopped between their create and their rename (0 earlier "
                        "report(s) suppressed)");
  }
  // The second removal falls within the throttle's minute and is held back.
  EXPECT_EQ(reports, 1);
}

TEST_F(SweepTest, ListingStopsAfter4096Entries) {
  for (int i = 0; i < 10000; ++i) {
    int fd = open(P("d/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  SweepReport report = SweepStaleTemps(P("d/B"));
  ASSERT_TRUE(report.list_error.has_value());
  EXPECT_EQ(report.list_error->Text(), "stopped after 4096 entries");

  std::vector<std::string> lines;
  SweepThrottles throttles;
  LogSweepReport(report, "B", P("d"), throttles, [&](std::string_view m) { lines.emplace_back(m); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "safewrite: the stale-temp sweep for B in " + P("d") +
                          " did not finish, so any temp file it did not reach stays: stopped after 4096 entries (0 "
                          "earlier report(s) suppressed)");
}

TEST_F(SweepTest, MissingFolderIsAListingError) {
  SweepReport report = SweepStaleTemps(P("none/B"));
  ASSERT_TRUE(report.list_error.has_value());
  EXPECT_TRUE(IsNotExist(*report.list_error));
}

TEST(SweepReportTest, ThrottledReportsCountWhatWasHeldBack) {
  clock::Fake clock(std::chrono::system_clock::now());
  SweepThrottles throttles(clock);
  SweepReport report;
  report.Add("B.tmp", {Outcome::kRemoved, 3, std::nullopt});
  report.Add("B.1.0000000000000000.tmp", {Outcome::kRemoved, 4, std::nullopt});
  report.Add("B.2.0000000000000000.tmp", {Outcome::kKept, 0, std::nullopt});
  report.Add("B.3.0000000000000000.tmp", {Outcome::kFailed, 0, Error("remove x: Permission denied")});
  report.Add("B.4.0000000000000000.tmp", {Outcome::kFailed, 0, Error("remove y: Permission denied")});
  EXPECT_EQ(report.removed, 2);
  EXPECT_EQ(report.removed_bytes, 7);
  EXPECT_EQ(report.failed, 2);

  std::vector<std::string> lines;
  auto sink = [&](std::string_view m) { lines.emplace_back(m); };
  LogSweepReport(report, "B", "/d", throttles, sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "safewrite: removed 2 stale temp file(s) of B in /d (7 bytes), left by writers that stopped between "
            "their create and their rename (0 earlier report(s) suppressed)");
  EXPECT_EQ(lines[1],
            "safewrite: 2 stale temp file(s) of B in /d could not be removed and stay on disk, first: remove x: "
            "Permission denied (0 earlier report(s) suppressed)");
  clock.Advance(30s);
  LogSweepReport(report, "B", "/d", throttles, sink);
  EXPECT_EQ(lines.size(), 2u);
  clock.Advance(31s);
  LogSweepReport(report, "B", "/d", throttles, sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], HasSubstr("(1 earlier report(s) suppressed)"));
  EXPECT_THAT(lines[3], HasSubstr("(1 earlier report(s) suppressed)"));
}

}  // namespace
}  // namespace tovra::safewrite::detail
