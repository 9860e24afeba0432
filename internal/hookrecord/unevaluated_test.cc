#include "internal/hookrecord/unevaluated.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/audit/db.h"
#include "internal/audit/verify.h"
#include "internal/hookspool/append.h"
#include "internal/hookspool/heartbeat.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::hookrecord {
namespace {

using namespace std::chrono_literals;

SysTime At(std::string_view rfc) { return textfmt::ParseRFC3339(rfc).value(); }

hookspool::Summary Sum(std::uint64_t dead, std::uint64_t expiry, std::uint64_t unreadable,
                       std::optional<SysTime> first = std::nullopt, std::optional<SysTime> last = std::nullopt) {
  hookspool::Summary s = hookspool::NewSummary();
  s.by_reason["dead_socket"] = dead;
  s.by_reason["expiry"] = expiry;
  s.rows = dead + expiry;
  s.unreadable = unreadable;
  s.first = first;
  s.last = last;
  return s;
}

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UnevaluatedTally, AddsDrains) {
  struct Case {
    std::string name;
    std::vector<hookspool::Summary> drains;
    std::vector<bool> worth_a_row;
    std::uint64_t total, episodes, malformed;
    std::string since, last;
  };
  const std::vector<Case> cases = {
      {"nothing", {Sum(0, 0, 0)}, {false}, 0, 0, 0, "", ""},
      {"only unreadable lines", {Sum(0, 0, 2)}, {false}, 0, 1, 2, "", ""},
      {"two drains of 3 and 2",
       {Sum(2, 1, 0, At("2026-12-27T10:00:00Z"), At("2026-12-27T10:05:00Z")),
        Sum(0, 2, 1, At("2026-12-27T09:00:00.5Z"), At("2026-12-27T11:00:00Z"))},
       {true, true}, 5, 2, 1, "2026-12-27T09:00:00Z", "2026-12-27T11:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnevaluatedTally t;
    for (std::size_t i = 0; i < c.drains.size(); ++i) EXPECT_EQ(t.Add(c.drains[i]), c.worth_a_row[i]);
    const HookUnevaluatedHealth h = t.Snapshot();
    EXPECT_EQ(h.total, c.total);
    EXPECT_EQ(h.episodes, c.episodes);
    EXPECT_EQ(h.malformed, c.malformed);
    EXPECT_EQ(h.since, c.since);
    EXPECT_EQ(h.last, c.last);
    EXPECT_EQ(h.by_reason.size(), 3u);
    EXPECT_FALSE(h.daemon_gap_seconds);
  }
}

TEST(UnevaluatedTexts, HealthJSONAndLines) {
  HookUnevaluatedHealth h;
  h.by_reason = {{"dead_socket", 3}, {"expiry", 1}, {"refused_frame", 0}};
  h.total = 4;
  h.episodes = 2;
  h.malformed = 1;
  h.since = "2026-12-27T13:04:59Z";
  h.spool_dir = "/spool";
  const std::string text = MarshalHookUnevaluated(h);
  EXPECT_EQ(text,
            R"({"by_reason":{"dead_socket":3,"expiry":1,"refused_frame":0},"total":4,"since":"2026-12-27T13:04:59Z",)"
            R"("episodes":2,"malformed":1,"daemon_gap_seconds":null,"spool_dir":"/spool"})");
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(ParseHookUnevaluated(doc->Root()).value(), h);
  EXPECT_EQ(HookUnevaluatedLogReasons(h.by_reason), "dead_socket=3 expiry=1 refused_frame=0");

  ZoneGuard zone("XST-1");  // one hour east of UTC
  EXPECT_EQ(HookUnevaluatedLine(h.by_reason, 4, h.since),
            "Unevaluated: 4 tool call(s) since 14:04 (daemon unreachable: 3, verdict expired: 1, frame refused: 0)");
  EXPECT_EQ(HookUnevaluatedLine(h.by_reason, 4, "garbage"),
            "Unevaluated: 4 tool call(s) (daemon unreachable: 3, verdict expired: 1, frame refused: 0)");

  std::ostringstream live;
  h.daemon_gap_seconds = 42;
  PrintHookUnevaluated(live, h);
  EXPECT_EQ(live.str(),
            "  Hook Unevaluated (agent hook let these through without a verdict)\n"
            "    Unevaluated: 4 tool call(s) since 14:04 (daemon unreachable: 3, verdict expired: 1, frame refused: 0)\n"
            "      daemon unreachable = the hook could not connect to or write the daemon's socket / pipe. On Windows a "
            "missing and a squatted pipe are indistinguishable to the hook and both land here \u2014 socket absent, "
            "refused or not accepting writes: daemon down, wedged, or not reachable by this user; on Windows, also a "
            "pipe another process holds\n"
            "      verdict expired = the frame was written but no verdict arrived inside the hook's verdictTimeout "
            "(300ms); the hook allowed without one \u2014 verdict late, or the daemon never answered\n"
            "      frame refused = the frame could not be formed inside the cap, or the daemon closed / answered with "
            "bytes the hook could not read as a verdict \u2014 frame unshippable, or a reply that was not a verdict\n"
            "    Each ran unevaluated and was allowed; the spool count is a lower bound (2 episode(s), 1 unreadable "
            "line(s)).\n"
            "    Daemon gap:  42s during restart \u2014 the daemon's own silence before this start, from its heartbeat "
            "stamp (authoritative)\n"
            "\n");
  HookUnevaluatedHealth empty;
  empty.by_reason = {{"dead_socket", 0}, {"expiry", 0}, {"refused_frame", 0}};
  std::ostringstream quiet;
  PrintHookUnevaluated(quiet, empty);
  EXPECT_EQ(quiet.str(),
            "  Hook Unevaluated (agent hook let these through without a verdict)\n"
            "    Unevaluated: 0 tool call(s) (daemon unreachable: 0, verdict expired: 0, frame refused: 0)\n"
            "    Daemon gap:  unknown (no heartbeat stamp before this start)\n"
            "\n");
}

class UnevaluatedDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = env_.Path("spool").string();
    data_ = env_.Path("data").string();
    std::filesystem::create_directories(data_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool_);
    db_ = audit::Open(env_.Path("data/tovra.db").string()).value();
  }
  void TearDown() override { (void)db_->Close(); }
  UnevaluatedDrain NewDrain(bool with_db = true) {
    UnevaluatedDrainOptions o;
    o.data_dir = data_;
    if (with_db) o.audit_db = [this] { return db_; };
    return UnevaluatedDrain(std::move(o));
  }
  testutil::TempEnv env_;
  std::string spool_, data_;
  std::shared_ptr<audit::DB> db_;
};

TEST_F(UnevaluatedDrainTest, FirstStartHasNoGapAndAnEmptySpoolWritesNothing) {
  UnevaluatedDrain d = NewDrain();
  d.Start(std::chrono::system_clock::now());
  EXPECT_TRUE(std::filesystem::exists(hookspool::HeartbeatStamp(data_)));
  EXPECT_TRUE(std::filesystem::is_directory(spool_));
  const HookUnevaluatedHealth h = d.Health();
  EXPECT_FALSE(h.daemon_gap_seconds);
  EXPECT_EQ(h.episodes, 0u);
  EXPECT_EQ(h.spool_dir, spool_);
  db_->Flush();
  EXPECT_TRUE(db_->Recent(5).empty());
}

TEST_F(UnevaluatedDrainTest, RestartDrainsIntoOneStartupRowWithTheGap) {
  const SysTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(hookspool::TouchHeartbeat(data_, now - 95s));
  ASSERT_TRUE(hookspool::EnsureDir(spool_));
  const SysTime t1 = At("2026-12-27T09:00:01.25Z");
  ASSERT_TRUE(hookspool::Append(spool_, t1, "dead_socket", "claude-code", 10));
  ASSERT_TRUE(hookspool::Append(spool_, t1 + 5s, "expiry", "claude-code", 10));
  {
    std::ofstream f(spool_ + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl", std::ios::app);
    f << "{\"ts\":\"2026-12-27T09:00:09Z\",\"reason\":\"timeout\"}\nnot json\n";
  }
  UnevaluatedDrain d = NewDrain();
  d.Start(now);
  const HookUnevaluatedHealth h = d.Health();
  ASSERT_TRUE(h.daemon_gap_seconds);
  EXPECT_GE(*h.daemon_gap_seconds, 95);
  EXPECT_LE(*h.daemon_gap_seconds, 96);
  EXPECT_EQ(h.total, 2u);
  EXPECT_EQ(h.malformed, 2u);
  db_->Flush();
  const std::vector<audit::Entry> rows = db_->Recent(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].server_name, "hook_unevaluated");
  EXPECT_EQ(rows[0].method, "HOOK_UNEVALUATED_DRAINED");
  EXPECT_EQ(rows[0].verdict, "unevaluated");
  EXPECT_EQ(rows[0].arguments_json.value_or(""),
            fmt::format(R"({{"type":"HOOK_UNEVALUATED_DRAINED","by_reason":{{"dead_socket":1,"expiry":1,)"
                        R"("refused_frame":0}},"rows":2,"malformed":2,"first":"2026-12-27T09:00:01Z",)"
                        R"("last":"2026-12-27T09:00:06Z","daemon_gap_seconds":{},"startup":true}})",
                        *h.daemon_gap_seconds));
  // The spool was emptied: a tick finds nothing and writes no row.
  d.Tick();
  db_->Flush();
  EXPECT_EQ(db_->Recent(5).size(), 1u);
  EXPECT_EQ(d.Health().episodes, 1u);
  // The policy report sums the window's rows.
  auto [block, caveats] = ReportUnevaluated(*db_, now - 1h);
  ASSERT_TRUE(block);
  EXPECT_TRUE(caveats.empty());
  EXPECT_EQ(MarshalReportUnevaluated(*block),
            R"({"by_reason":{"dead_socket":1,"expiry":1,"refused_frame":0},"total":2,"episodes":1,)"
            R"("first":"2026-12-27T09:00:01Z","last":"2026-12-27T09:00:06Z"})");
  std::ostringstream out;
  PrintReportUnevaluated(out, *block);
  EXPECT_EQ(out.str(),
            "unevaluated: 2 command(s) ran unevaluated since 2026-12-27T09:00:01Z, reasons: daemon unreachable 1, "
            "verdict expired 1, frame refused 0 (1 episode(s); the hook allowed each)\n");
  auto [later, c2] = ReportUnevaluated(*db_, now + 1h);
  ASSERT_TRUE(later);
  std::ostringstream none;
  PrintReportUnevaluated(none, *later);
  EXPECT_EQ(none.str(),
            "unevaluated: 0 command(s) ran unevaluated, reasons: daemon unreachable 0, verdict expired 0, frame "
            "refused 0 (0 episode(s); the hook allowed each)\n");
}

TEST_F(UnevaluatedDrainTest, UnreadableSpoolIsRetriedAndNothingEmptied) {
  // A spool path that is a file cannot be listed.
  std::ofstream(spool_) << "x";
  UnevaluatedDrain d = NewDrain();
  d.Drain(std::chrono::system_clock::now(), false);
  EXPECT_EQ(d.Health().episodes, 0u);
  EXPECT_EQ(std::filesystem::file_size(spool_), 1u);
}

// Counts the captured log lines that hold text.
std::size_t Lines(log::CaptureWriter& w, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& l : w.Writes()) n += l.find(text) != std::string::npos;
  return n;
}

class LogCapture {
 public:
  LogCapture() : previous_(log::CurrentWriter()), capture_(std::make_shared<log::CaptureWriter>()) {
    log::SetWriter(capture_);
  }
  ~LogCapture() { log::SetWriter(previous_); }
  log::CaptureWriter& operator*() { return *capture_; }

 private:
  std::shared_ptr<log::Writer> previous_;
  std::shared_ptr<log::CaptureWriter> capture_;
};

// A file at the user's name that another account made first: the user's
// rows (written to a fresh file of theirs) are all counted, the squatter's
// are not, and the file is named once, not on every pass; a file put there
// anew is named anew.
TEST_F(UnevaluatedDrainTest, SquattedSpoolFileIsNamedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  ASSERT_TRUE(hookspool::EnsureDir(spool_));
  const std::string squatted = spool_ + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl";
  auto squat = [&] {
    std::ofstream(squatted) << "{\"ts\":\"2026-12-27T09:00:00Z\",\"reason\":\"expiry\"}\n";
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  };
  squat();
  const std::string named = "hook unevaluated: spool file " + squatted + " is owned by uid 65534 (" +
                            hookspool::AccountName(65534) + "), not by the account its name is for";
  LogCapture log;
  UnevaluatedDrain d = NewDrain();
  ASSERT_TRUE(hookspool::Append(spool_, At("2026-12-27T09:00:01Z"), "dead_socket", "claude-code", 10));
  d.Drain(std::chrono::system_clock::now(), false);
  ASSERT_TRUE(hookspool::Append(spool_, At("2026-12-27T09:00:02Z"), "expiry", "claude-code", 11));
  d.Drain(std::chrono::system_clock::now(), false);
  d.Drain(std::chrono::system_clock::now(), false);
  EXPECT_EQ(Lines(*log, named), 1u);
  EXPECT_EQ(d.Health().total, 2u);
  EXPECT_EQ(d.Health().by_reason.at("expiry"), 1u);
  EXPECT_GT(std::filesystem::file_size(squatted), 0u) << "the squatted file is left as it is";

  std::filesystem::remove(squatted);
  d.Drain(std::chrono::system_clock::now(), false);
  squat();
  d.Drain(std::chrono::system_clock::now(), false);
  d.Drain(std::chrono::system_clock::now(), false);
  EXPECT_EQ(Lines(*log, named), 2u);
}

// Many such files are named a few per pass, each still once.
TEST_F(UnevaluatedDrainTest, ManySquattedFilesAreNamedAFewPerPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  ASSERT_TRUE(hookspool::EnsureDir(spool_));
  for (int i = 0; i < 10; ++i) {
    const std::string f = spool_ + "/w-squatted" + std::to_string(i) + ".jsonl";
    std::ofstream(f) << "";
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  }
  LogCapture log;
  UnevaluatedDrain d = NewDrain();
  const std::vector<std::size_t> want = {8, 10, 10};
  for (std::size_t pass = 0; pass < want.size(); ++pass) {
    d.Drain(std::chrono::system_clock::now(), false);
    EXPECT_EQ(Lines(*log, "hook unevaluated: spool file " + spool_ + "/w-squatted"), want[pass]) << pass;
  }
  EXPECT_EQ(Lines(*log, "hook unevaluated: 2 more spool file(s) owned by another account than their name's"), 1u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Lines(*log, "spool file " + spool_ + "/w-squatted" + std::to_string(i) + ".jsonl is owned"), 1u) << i;
  }
}

TEST_F(UnevaluatedDrainTest, OfflineBlockReadsWithoutDraining) {
  ASSERT_TRUE(hookspool::EnsureDir(spool_));
  const SysTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(hookspool::Append(spool_, At("2026-12-27T13:04:59Z"), "refused_frame", "codex", 0));
  ZoneGuard zone("UTC0");
  std::ostringstream out;
  PrintHookUnevaluatedOffline(out, data_, now);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n', out.str().find('\n') + 1) + 1),
            "  Hook Unevaluated (daemon not running \u2014 the agent hook is ALLOWING every call unevaluated)\n"
            "    Unevaluated: 1 tool call(s) since 13:04 (daemon unreachable: 0, verdict expired: 0, frame refused: "
            "1)\n");
  EXPECT_NE(out.str().find("    From the local spool, not yet drained by the daemon: a lower bound (0 unreadable "
                           "line(s)).\n    Daemon gap:  unknown (no heartbeat stamp in the data dir)\n\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(hookspool::Read(spool_).summary.rows, 1u);
}

}  // namespace
}  // namespace tovra::hookrecord
