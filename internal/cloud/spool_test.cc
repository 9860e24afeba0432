#include "internal/cloud/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/cloud/event_json.h"
#include "internal/cloud/ingest_clock.h"
#include "internal/cloud/startup_tables.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TovraEvent Ev(const std::string& id) {
  TovraEvent e;
  e.schema_version = kSchemaVersion;
  e.event_id = id;
  e.action_type = "TOOL_CALL";
  e.timestamp = EventTime{1700000000, 0, 0};
  return e;
}

std::string Line(const std::string& id) { return *EncodeTovraEvent(Ev(id)) + "\n"; }

std::vector<std::string> Ids(const std::vector<TovraEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_id);
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
    DropReasons();
    dir_ = env_.Path("data");
    fs::create_directories(dir_);
    path_ = (dir_ / "forwarder-bulk-overflow.jsonl").string();
  }
  void TearDown() override { drops::ResetDefaultForTesting(); }

  SpoolOptions Opts() {
    SpoolOptions o;
    o.path = path_;
    o.lane = "bulk";
    o.batch_size = 4;
    return o;
  }

  std::uint64_t Dropped(std::string_view reason) const {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "overflow_spool" && rc.reason == reason) n += rc.count;
    }
    return n;
  }

  std::string Bytes() const { return fs::exists(path_) ? testutil::ReadFile(path_) : std::string(); }
  void Put(const std::string& bytes) const { testutil::WriteFile(path_, bytes); }
  void PutHead(const std::string& bytes) const { testutil::WriteFile(path_ + ".head", bytes); }

  // Reads and settles until the spool holds nothing more.
  static std::vector<std::string> Drain(Spool& s) {
    std::vector<std::string> all;
    for (int i = 0; i < 100; ++i) {
      SpoolRead r = s.ReadBack(1000);
      if (r.events.empty() && r.ticket == 0 && s.ReadPosition() == 0) break;
      for (auto& id : Ids(r.events)) all.push_back(id);
      s.Settle(r.ticket);
      if (r.events.empty()) break;
    }
    return all;
  }

  testutil::TempEnv env_;
  std::shared_ptr<drops::Counter> counter_;
  fs::path dir_;
  std::string path_;
};

TEST_F(SpoolTest, AppendedEventsComeBackInOrderAndTheSpoolEmptiesOnceSettled) {
  Spool s(Opts());
  const std::vector<TovraEvent> events = {Ev("a"), Ev("b"), Ev("c")};
  EXPECT_EQ(s.Append(events), 0u);
  EXPECT_EQ(Bytes(), Line("a") + Line("b") + Line("c"));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  SpoolRead r = s.ReadBack(1000);
  EXPECT_EQ(Ids(r.events), (std::vector<std::string>{"a", "b", "c"}));
  // Read but not settled: nothing on disk moved, and a second read gets nothing.
  EXPECT_EQ(Bytes().size(), 3 * Line("a").size());
  EXPECT_FALSE(fs::exists(path_ + ".head"));
  EXPECT_TRUE(s.ReadBack(1000).events.empty());
  s.Settle(r.ticket);
  EXPECT_EQ(Bytes(), "");
  EXPECT_EQ(s.Head(), 0);
}

TEST_F(SpoolTest, ReadBackIsBoundedAndTheHeadFollowsTheSettledPrefixOnly) {
  Spool s(Opts());
  std::vector<TovraEvent> events;
  for (int i = 0; i < 12; ++i) events.push_back(Ev("e" + std::to_string(i)));
  s.Append(events);
  SpoolRead first = s.ReadBack(1000);  // 2 × batch size
  ASSERT_EQ(first.events.size(), 8u);
  SpoolRead second = s.ReadBack(3);  // the room
  ASSERT_EQ(Ids(second.events), (std::vector<std::string>{"e8", "e9", "e10"}));
  s.Settle(second.ticket);  // behind an unsettled read: the head waits
  EXPECT_EQ(s.Head(), 0);
  s.Settle(first.ticket);
  const std::int64_t after = 11 * static_cast<std::int64_t>(Line("e10").size()) - 10;  // e0..e9 one byte shorter
  EXPECT_EQ(s.Head(), after);
  const std::string head = testutil::ReadFile(path_ + ".head");
  EXPECT_EQ(head, std::to_string(after) + "\n" + crypto::SHA256Hex(Bytes().substr(0, 256)) + "\n");
  // A new process starts from the persisted head.
  Spool again(Opts());
  EXPECT_EQ(Ids(again.ReadBack(1000).events), (std::vector<std::string>{"e11"}));
}

TEST_F(SpoolTest, EventsReadBackButNotSettledSurviveAKill) {
  {
    Spool s(Opts());
    s.Append(std::vector<TovraEvent>{Ev("a"), Ev("b"), Ev("c"), Ev("d")});
    SpoolRead settled = s.ReadBack(2);
    s.Settle(settled.ticket);  // a and b were pushed
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Spool s(Opts());
    SpoolRead r = s.ReadBack(1000);
    const char n = static_cast<char>(r.events.size());
    (void)!::write(ready[1], &n, 1);
    ::pause();  // killed before it delivers
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(got, 2);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  Spool after(Opts());
  EXPECT_EQ(Ids(after.ReadBack(1000).events), (std::vector<std::string>{"c", "d"}));
}

TEST_F(SpoolTest, UntrustedHeadsDeliverFromTheFront) {
  const std::string body = Line("a") + Line("b") + Line("c");
  const std::int64_t one = static_cast<std::int64_t>(Line("a").size());
  struct Case {
    std::string name;
    std::string head;  // the head file's text
    std::string spool;  // the spool's bytes when the lane reads it
    std::vector<std::string> want;
  };
  const std::string fp_one = crypto::SHA256Hex(body.substr(0, static_cast<std::size_t>(one)));
  const std::string other = Line("x") + Line("b") + Line("c");
  const std::vector<Case> cases = {
      {"trusted head", fmt::format("{}\n{}\n", one, fp_one), body, {"b", "c"}},
      {"number without fingerprint", fmt::format("{}\n", one), body, {"a", "b", "c"}},
      {"5000-byte head", fmt::format("{}\n{}\n", one, fp_one) + std::string(5000, ' '), body, {"a", "b", "c"}},
      {"unparsable head", "twelve\n" + fp_one + "\n", body, {"a", "b", "c"}},
      {"truncated below the head", fmt::format("{}\n{}\n", 4 * one, fp_one), body, {"a", "b", "c"}},
      {"another file in its place", fmt::format("{}\n{}\n", one, fp_one), other, {"x", "b", "c"}},
  };
  for (const Case& c : cases) {
    Put(c.spool);
    PutHead(c.head);
    Spool s(Opts());
    EXPECT_EQ(Ids(s.ReadBack(1000).events), c.want) << c.name;
  }
}

TEST_F(SpoolTest, ATornLastLineIsBookedOnceAndNeverSwallowsTheNextAppend) {
  const std::string torn = Line("a").substr(0, 10);
  Put(Line("z") + torn);
  Spool s(Opts());
  s.Append(std::vector<TovraEvent>{Ev("b")});
  EXPECT_EQ(Bytes(), Line("z") + torn + "\n" + Line("b"));
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"z", "b"}));
  EXPECT_EQ(Dropped("corrupt_line"), 1u);
  EXPECT_EQ(Bytes(), "");

  // Read before any append: the torn line is booked, the next append ends it.
  Put(Line("y") + torn);
  Spool t(Opts());
  SpoolRead r = t.ReadBack(1000);
  EXPECT_EQ(Ids(r.events), (std::vector<std::string>{"y"}));
  EXPECT_EQ(Dropped("corrupt_line"), 2u);
  t.Append(std::vector<TovraEvent>{Ev("c")});
  EXPECT_EQ(Ids(t.ReadBack(1000).events), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Dropped("corrupt_line"), 2u);
}

TEST_F(SpoolTest, LinesOfAMebibyteAreSkippedAndBookedOnce) {
  auto padded = [](std::size_t length) {
    // An event line padded to `length` bytes before its newline.
    TovraEvent e = Ev("big");
    const std::size_t base = EncodeTovraEvent(e)->size();
    e.working_dir = std::string(length - base - std::string(",\"working_dir\":\"\"").size(), 'w');
    std::string line = *EncodeTovraEvent(e);
    EXPECT_EQ(line.size(), length);
    return line + "\n";
  };
  struct Case {
    std::string name;
    std::size_t length;
    std::vector<std::string> want;
    std::uint64_t too_long;
  };
  const std::vector<Case> cases = {
      {"one byte under", kSpoolMaxLine - 1, {"a", "big", "b"}, 0},
      {"a mebibyte", kSpoolMaxLine, {"a", "b"}, 1},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = Dropped("line_too_long");
    Put(Line("a") + padded(c.length) + Line("b"));
    ::unlink((path_ + ".head").c_str());
    Spool s(Opts());
    EXPECT_EQ(Drain(s), c.want) << c.name;
    EXPECT_EQ(Dropped("line_too_long") - before, c.too_long) << c.name;
    EXPECT_EQ(Bytes(), "") << c.name;
  }
}

TEST_F(SpoolTest, AnOversizedLineWithoutItsNewlineStopsEveryReadButIsBookedOnce) {
  Put(Line("a") + std::string(kSpoolMaxLine + 10, 'x'));
  Spool s(Opts());
  EXPECT_EQ(Ids(s.ReadBack(1000).events), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(s.ReadBack(1000).events.empty());
  EXPECT_EQ(Dropped("line_too_long"), 1u);
  s.Append(std::vector<TovraEvent>{Ev("b")});  // ends the line: it is skipped, then b is read
  EXPECT_TRUE(s.ReadBack(1000).events.empty());
  EXPECT_EQ(Ids(s.ReadBack(1000).events), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Dropped("line_too_long"), 1u);
}

TEST_F(SpoolTest, ExpiredLinesAreSkippedByIngestsClock) {
  SpoolOptions o = Opts();
  const auto ingest = std::chrono::system_clock::from_time_t(1700000000) + kIngestExpiryAge + 1s;
  o.ingest_now = [ingest]() -> std::optional<std::chrono::system_clock::time_point> { return ingest; };
  TovraEvent fresh = Ev("fresh");
  fresh.timestamp = EventTime{1700000000 + 10, 0, 0};
  TovraEvent unset = Ev("unset");
  unset.timestamp = EventTime{};
  Spool s(o);
  s.Append(std::vector<TovraEvent>{Ev("old"), fresh, unset});
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"fresh", "unset"}));
  EXPECT_EQ(Dropped("expired_before_send"), 1u);
  // Without a reading expiry pauses.
  Spool paused(Opts());
  paused.Append(std::vector<TovraEvent>{Ev("old")});
  EXPECT_EQ(Drain(paused), (std::vector<std::string>{"old"}));
}

TEST_F(SpoolTest, CompactionDropsSettledBytesAndKeepsTheRest) {
  SpoolOptions o = Opts();
  o.compact_min = 1;
  Spool s(o);
  s.Append(std::vector<TovraEvent>{Ev("a"), Ev("b"), Ev("c")});
  SpoolRead r = s.ReadBack(2);
  s.Settle(r.ticket);
  EXPECT_EQ(Bytes(), Line("c"));
  EXPECT_EQ(s.Head(), 0);
  EXPECT_FALSE(fs::exists(path_ + ".trim"));
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"c"}));
}

TEST_F(SpoolTest, TheCapCutsTheOldestWholeLines) {
  const std::size_t n = Line("a").size();
  struct Case {
    std::string name;
    std::string existing;
    std::int64_t cap;
    std::string want;  // the spool after appending "d"
    std::uint64_t booked;
  };
  const std::vector<Case> cases = {
      {"cut on a line start", Line("a") + Line("b"), static_cast<std::int64_t>(2 * n), Line("b") + Line("d"), 1},
      {"cut inside a line", Line("a") + Line("b"), static_cast<std::int64_t>(2 * n - 3), Line("d"), 2},
      {"cut inside the only line", "", static_cast<std::int64_t>(n - 1), "", 1},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = Dropped("cap_trim_exceeded_max_overflow_bytes");
    Put(c.existing);
    ::unlink((path_ + ".head").c_str());
    SpoolOptions o = Opts();
    o.cap = c.cap;
    Spool s(o);
    s.Append(std::vector<TovraEvent>{Ev("d")});
    EXPECT_EQ(Bytes(), c.want) << c.name;
    EXPECT_EQ(Dropped("cap_trim_exceeded_max_overflow_bytes") - before, c.booked) << c.name;
    EXPECT_EQ(s.CapTrimFailures(), 0u) << c.name;
  }
  // Lines already read into memory are not booked when cut.
  SpoolOptions o = Opts();
  o.cap = static_cast<std::int64_t>(2 * n);
  Put("");
  Spool s(o);
  s.Append(std::vector<TovraEvent>{Ev("a"), Ev("b")});
  SpoolRead r = s.ReadBack(1);
  const std::uint64_t before = Dropped("cap_trim_exceeded_max_overflow_bytes");
  s.Append(std::vector<TovraEvent>{Ev("c")});
  EXPECT_EQ(Dropped("cap_trim_exceeded_max_overflow_bytes"), before);
  s.Settle(r.ticket);
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"b", "c"}));
}

TEST_F(SpoolTest, EachOutcomeOfAFailedFrontChange) {
  const std::size_t n = Line("a").size();
  struct Case {
    std::string name;
    // Runs instead of the change (which it may call), and fails.
    std::function<Status(const std::function<Status()>&, const std::string& path)> hook;
    std::string want;
    std::uint64_t cap_booked;
    std::uint64_t replaced_booked;
    std::uint64_t failures;
  };
  const std::vector<Case> cases = {
      {"made", [](const auto& change, const std::string&) { return change(); }, Line("b") + Line("c"), 1, 0, 0},
      {"not made", [](const auto&, const std::string&) -> Status { return Fail("refused"); },
       Line("a") + Line("b") + Line("c"), 0, 0, 1},
      {"made, though reported failed",
       [](const auto& change, const std::string&) -> Status {
         (void)change();
         return Fail("reported late");
       },
       Line("b") + Line("c"), 1, 0, 0},
      {"replaced meanwhile",
       [](const auto&, const std::string& path) -> Status {
         ::unlink(path.c_str());
         testutil::WriteFile(path, Line("x"));
         return Fail("lost the race");
       },
       Line("x"), 1, 2, 0},
  };
  for (const Case& c : cases) {
    Put(Line("a") + Line("b"));
    ::unlink((path_ + ".head").c_str());
    const std::uint64_t cap0 = Dropped("cap_trim_exceeded_max_overflow_bytes");
    const std::uint64_t rep0 = Dropped("replaced_during_cap_trim");
    SpoolOptions o = Opts();
    o.cap = static_cast<std::int64_t>(2 * n);
    const std::string path = path_;
    auto hook = c.hook;
    o.front_change_hook = [hook, path](const std::function<Status()>& change) { return hook(change, path); };
    Spool s(o);
    s.Append(std::vector<TovraEvent>{Ev("c")});
    EXPECT_EQ(Bytes(), c.want) << c.name;
    EXPECT_EQ(Dropped("cap_trim_exceeded_max_overflow_bytes") - cap0, c.cap_booked) << c.name;
    EXPECT_EQ(Dropped("replaced_during_cap_trim") - rep0, c.replaced_booked) << c.name;
    EXPECT_EQ(s.CapTrimFailures(), c.failures) << c.name;
    std::size_t temps = 0;
    for (const auto& ent : fs::directory_iterator(dir_)) temps += ent.path().filename().string().starts_with("overflow-trim-");
    EXPECT_EQ(temps, 0u) << c.name;
  }
}

// A spool that cannot be judged after a failed change (its folder became a
// file): nothing is booked, the head stays 0, the trim counts as failed and
// its temporary file is left for the sweep.
TEST_F(SpoolTest, AFrontChangeThatCannotBeJudgedBooksNothing) {
  const std::size_t n = Line("a").size();
  Put(Line("a") + Line("b"));
  const std::uint64_t cap0 = Dropped("cap_trim_exceeded_max_overflow_bytes");
  const std::uint64_t rep0 = Dropped("replaced_during_cap_trim");
  const std::string away = dir_.string() + ".away";
  SpoolOptions o = Opts();
  o.cap = static_cast<std::int64_t>(2 * n);
  o.front_change_hook = [this, away](const std::function<Status()>&) -> Status {
    fs::rename(dir_, away);
    testutil::WriteFile(dir_, "not a folder");
    return Fail("lost the folder");
  };
  log::ResetForTesting();
  Spool s(o);
  EXPECT_EQ(s.Append(std::vector<TovraEvent>{Ev("c")}), 0u);  // the append stands
  EXPECT_EQ(s.CapTrimFailures(), 1u);
  EXPECT_EQ(s.Head(), 0);
  EXPECT_EQ(Dropped("cap_trim_exceeded_max_overflow_bytes"), cap0);
  EXPECT_EQ(Dropped("replaced_during_cap_trim"), rep0);
  bool unknown = false, judged = false;
  for (const auto& l : log::RecentLines(20)) {
    unknown |= l.find("cannot be read (lstat: ") != std::string::npos &&
               l.find("the outcome is unknown, so nothing is booked and the head stays 0") != std::string::npos;
    judged |= l.find("overflow cap trim failed, the spool is unchanged and nothing is booked: rename, and then the "
                     "spool could not be judged: lost the folder") != std::string::npos;
  }
  EXPECT_TRUE(unknown) << ::testing::PrintToString(log::RecentLines(20));
  EXPECT_TRUE(judged) << ::testing::PrintToString(log::RecentLines(20));
  fs::remove(dir_);
  fs::rename(away, dir_);
  EXPECT_EQ(Bytes(), Line("a") + Line("b") + Line("c"));
  std::size_t temps = 0;
  for (const auto& ent : fs::directory_iterator(dir_)) temps += ent.path().filename().string().starts_with("overflow-trim-");
  EXPECT_EQ(temps, 1u);
}

TEST_F(SpoolTest, LegacySpoolMigration) {
  const std::string legacy = (dir_ / "forwarder-overflow.jsonl").string();
  struct Case {
    std::string name;
    std::optional<std::string> bulk;
    std::string legacy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"renamed when no bulk spool", std::nullopt, Line("l"), Line("l")},
      {"appended to the bulk spool", Line("b"), Line("l"), Line("b") + Line("l")},
      {"empty legacy removed", Line("b"), "", Line("b")},
  };
  for (const Case& c : cases) {
    ::unlink(path_.c_str());
    if (c.bulk) Put(*c.bulk);
    testutil::WriteFile(legacy, c.legacy);
    Spool::MigrateLegacy(dir_.string());
    EXPECT_FALSE(fs::exists(legacy)) << c.name;
    EXPECT_EQ(Bytes(), c.want) << c.name;
  }
}

TEST_F(SpoolTest, StaleTrimTemporariesGoAfterAnHour) {
  const auto now = std::chrono::system_clock::now();
  auto aged = [&](const std::string& name, std::chrono::minutes age) {
    const fs::path p = dir_ / name;
    testutil::WriteFile(p, "partial");
    const auto t = std::chrono::system_clock::to_time_t(now - age);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  };
  const fs::path young = aged("overflow-trim-young.tmp", 59min);
  const fs::path old = aged("overflow-trim-old.tmp", 61min);
  const fs::path trim = aged("forwarder-hot-overflow.jsonl.trim", 61min);
  const fs::path other = aged("unrelated.tmp", 61min);
  Spool::SweepStaleTrimTemps(dir_.string(), now);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(trim));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace tovra::cloud
