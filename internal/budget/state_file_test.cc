#include "internal/budget/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/budget/meter.h"
#include "internal/budget/meter_test_peer.h"
#include "internal/clock/clock.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::budget {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Peer = MeterTestPeer;

WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

cloud::TovraEvent Ev(std::string action_type) {
  cloud::TovraEvent e;
  e.schema_version = cloud::kSchemaVersion;
  e.timestamp = cloud::EventTime::FromTimePoint(At(2025, 3, 10, 12, 0, 0));
  e.action_type = std::move(action_type);
  return e;
}

StateWindow FullWindow() {
  StateWindow w;
  for (std::string c : {"C0", "C1", "C2a", "C2b", "C3", "C4", "C5", "unclassified"}) w.used[c] = {};
  for (std::string c : {"C2b", "C3", "C4"}) w.shed[c] = {{"daily", {}}, {"hourly", {}}};
  return w;
}

StateFile ValidFile(WallTime persisted) {
  StateFile f;
  f.schema = 1;
  f.boot_id = "0f1e2d3c-aaaa-4bbb-8ccc-000000000001";
  f.persisted_at = ToUnix(persisted);
  f.allowance_rows = 60000;
  f.allowance_bytes = 150000000;
  f.levels = {20000, 50000000, 5000, 10000000};
  f.day_index = duration_cast<days>(persisted.time_since_epoch()).count();
  f.hour_index = duration_cast<hours>(persisted.time_since_epoch()).count();
  f.day = FullWindow();
  f.hour = FullWindow();
  f.day.used["C3"] = {10, 5000};
  f.hour.used["C3"] = {4, 2000};
  return f;
}

class StateFileTest : public ::testing::Test {
 protected:
  StateFileTest() : now_(At(2025, 3, 10, 12, 30, 0)), clock_(now_) {
    path_ = env_.Path("data/budget-meter.json").string();
    std::filesystem::create_directories(env_.Path("data"));
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  ~StateFileTest() override { log::SetWriter(nullptr); }

  void WriteState(const std::string& text) { testutil::WriteFile(path_, text); }
  void WriteState(const StateFile& f) {
    auto text = EncodeStateFile(f);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    WriteState(*text);
  }
  std::unique_ptr<Meter> Make(WriteFileFn writer = {}) {
    return std::make_unique<Meter>(MeterOptions{path_, "", &clock_, std::move(writer)});
  }
  std::string Logged() {
    std::string all;
    for (const std::string& w : capture_->Writes()) all += w;
    return all;
  }

  testutil::TempEnv env_;
  WallTime now_;
  clock::Fake clock_;
  std::string path_;
  std::shared_ptr<log::CaptureWriter> capture_;
};

TEST_F(StateFileTest, SaveThenContinue) {
  auto a = Make();
  a->Observe(Ev("FILE_WRITE"));
  Peer::SetLevel(*a, 0, 12345.5);
  ASSERT_TRUE(a->Save().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testutil::ReadFile(path_);
  EXPECT_THAT(text, StartsWith(R"({"schema":1,"boot_id":")" + Peer::BootID(*a) +
                               R"(","persisted_at":"2025-03-10T12:30:00Z","allowance_rows":60000,)"
                               R"("allowance_bytes":150000000,"levels":{"daily_rows":12345.5,)"));
  EXPECT_THAT(text, HasSubstr(R"("day":{"used":{"C0":{"rows":0,"bytes":0},"C1":)"));
  EXPECT_THAT(text, HasSubstr(R"("would_shed":{"C2b":{"daily":{"rows":0,"bytes":0},"hourly":)"));
  EXPECT_THAT(text, HasSubstr(R"("last_shed_at":"0001-01-01T00:00:00Z","bursting":true})"));  // fill 0.2
  const Health ha = a->GetHealth();
  EXPECT_EQ(ha.persistence.saves, 1u);
  ASSERT_TRUE(ha.persisted_at.has_value());

  clock_.Advance(seconds(90));
  auto b = Make();
  const Health h = b->GetHealth();
  EXPECT_FALSE(h.reset.has_value());
  ASSERT_TRUE(h.restored.has_value());
  EXPECT_EQ(h.restored->from_boot_id, Peer::BootID(*a));
  EXPECT_NE(h.boot_id, Peer::BootID(*a));
  EXPECT_DOUBLE_EQ(h.restored->age_seconds, 90);
  EXPECT_TRUE(h.restored->day_restored);
  EXPECT_EQ(h.used_by_class.at("C3").day.rows, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").since_boot.rows, 0u);  // never persisted
  EXPECT_NEAR(h.buckets.daily.rows, 12345.5 + 90 * 60000.0 / 86400, 1e-6);
  EXPECT_THAT(Logged(), HasSubstr("tovra:info budget meter: continued " + path_ + " (written by boot " +
                                  Peer::BootID(*a) + ", 1m30s ago)"));
}

TEST_F(StateFileTest, AgeLimits) {
  struct Case {
    std::string name;
    nanoseconds age;
    std::string reason;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"59 minutes", minutes(59), "", ""},
      {"61 minutes", minutes(61) + milliseconds(400), "stale", "persisted 1h1m0s ago, limit 1h0m0s"},
      {"100 s ahead", -seconds(100), "", ""},
      {"130 s ahead", -seconds(130), "future", "persisted_at 2025-03-10T12:32:10Z is 2m10s ahead of the clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(ValidFile(now_ - c.age));
    auto m = Make();
    const Health h = m->GetHealth();
    if (c.reason.empty()) {
      ASSERT_TRUE(h.restored.has_value());
      EXPECT_NEAR(h.restored->age_seconds, duration<double>(c.age).count(), 1e-9);
    } else {
      ASSERT_TRUE(h.reset.has_value());
      EXPECT_EQ(h.reset->reason, c.reason);
      EXPECT_EQ(h.reset->detail, c.detail);
      EXPECT_DOUBLE_EQ(h.buckets.daily.rows, 30000);
    }
  }
}

TEST_F(StateFileTest, FutureFileRefillsNothing) {
  WriteState(ValidFile(now_ + seconds(100)));
  auto m = Make();
  EXPECT_DOUBLE_EQ(m->GetHealth().buckets.daily.rows, 20000);
}

TEST_F(StateFileTest, RestartAcrossMidnightKeepsLevelsNotTheDay) {
  clock::Fake late(At(2025, 3, 10, 23, 50, 0));
  WriteState(ValidFile(late.Now().wall));
  late.Advance(minutes(20));
  Meter m(MeterOptions{path_, "", &late, {}});
  const Health h = m.GetHealth();
  ASSERT_TRUE(h.restored.has_value());
  EXPECT_FALSE(h.restored->day_restored);
  EXPECT_EQ(h.used_by_class.at("C3").day.rows, 0u);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 0u);
  EXPECT_NEAR(h.buckets.daily.rows, 20000 + 1200 * 60000.0 / 86400, 1e-6);
}

TEST_F(StateFileTest, RestartAcrossTheHourKeepsTheDayNotTheHour) {
  WriteState(ValidFile(At(2025, 3, 10, 12, 25, 0)));
  clock_.SetWall(At(2025, 3, 10, 13, 5, 0));
  auto m = Make();
  const Health h = m->GetHealth();
  ASSERT_TRUE(h.restored.has_value());
  EXPECT_TRUE(h.restored->day_restored);
  EXPECT_EQ(h.used_by_class.at("C3").day.rows, 10u);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 0u);
}

TEST_F(StateFileTest, CappedContinuesAcrossRestart) {
  auto a = Make();
  Peer::SetLevel(*a, 0, 0);
  a->Observe(Ev("FILE_WRITE"));
  clock_.Advance(minutes(20));
  ASSERT_TRUE(a->Save().has_value());
  auto b = Make();
  EXPECT_EQ(b->GetHealth().state, "CAPPED");
  clock_.Advance(minutes(39));
  EXPECT_EQ(b->GetHealth().state, "CAPPED");
  Peer::SetLevel(*b, 0, 60000);
  Peer::SetLevel(*b, 1, 150000000);
  clock_.Advance(minutes(1) + seconds(1));
  const Health h = b->GetHealth();
  EXPECT_EQ(h.state, "OK");
  EXPECT_EQ(h.state_since, now_ + hours(1));
}

TEST_F(StateFileTest, CorruptFilesAreSetAsideWithTheirReason) {
  const std::string good = *EncodeStateFile(ValidFile(now_ - seconds(30)));
  auto edit = [&](std::function<void(StateFile&)> f) {
    StateFile s = ValidFile(now_ - seconds(30));
    f(s);
    return *EncodeStateFile(s);
  };
  auto replace = [&](std::string from, std::string to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"extra key", replace(R"({"schema":1,)", R"({"schema":1,"extra":2,)"), "corrupt", R"(json: unknown field "extra")"},
      {"second value", good + " {}", "corrupt", "data after the state object"},
      {"not json", "garbage", "corrupt", ""},
      {"empty", "", "corrupt", ""},
      {"schema", edit([](StateFile& s) { s.schema = 2; }), "corrupt", "schema 2, want 1"},
      {"boot id", edit([](StateFile& s) { s.boot_id = "ABC"; }), "corrupt",
       "boot_id is not 1-64 lower-case hex digits and dashes"},
      {"no time", edit([](StateFile& s) { s.persisted_at = kZeroTime; }), "corrupt", "no persisted_at"},
      {"bad time", replace(R"("persisted_at":"2025)", R"("persisted_at":"x2025)"), "corrupt", "parsing time"},
      {"allowance", edit([](StateFile& s) { s.allowance_rows = 1000; }), "allowance_changed",
       "file allowance 1000 rows / 150000000 bytes, now 60000 / 150000000"},
      {"hour index", edit([](StateFile& s) { s.hour_index += 1; }), "corrupt",
       "day_index or hour_index does not match persisted_at"},
      {"level above", edit([](StateFile& s) { s.levels.daily_bytes = 150000001; }), "corrupt",
       "level daily_bytes = 1.50000001e+08 outside [0, 1.5e+08]"},
      {"level negative", edit([](StateFile& s) { s.levels.hourly_rows = -1; }), "corrupt",
       "level hourly_rows = -1 outside [0, 15000]"},
      {"shed after save", edit([this](StateFile& s) { s.last_shed_at = ToUnix(WallTime(now_ + minutes(5))); }), "corrupt",
       "last_shed_at is after persisted_at"},
      {"unknown class", edit([](StateFile& s) { s.day.used["C9"] = {}; }), "corrupt", R"(day: unknown class "C9")"},
      {"past bound", edit([](StateFile& s) { s.hour.used["C1"] = {1, (1ULL << 50) + 1}; }), "corrupt",
       "hour: C1 count past the bound"},
      {"bytes < rows", edit([](StateFile& s) { s.day.used["C0"] = {5, 4}; }), "corrupt",
       "day: C0 fewer bytes than rows"},
      {"not budgeted", edit([](StateFile& s) { s.day.shed["C0"] = {}; }), "corrupt",
       R"(day: would_shed for "C0", which is not a budgeted class)"},
      {"bad step", edit([](StateFile& s) { s.day.shed["C3"]["weekly"] = {}; }), "corrupt",
       R"(day: unknown shed reason "weekly")"},
      {"shed bytes > used", edit([](StateFile& s) { s.hour.shed["C3"]["daily"] = {1, 2001}; }), "corrupt",
       "hour: C3 would_shed {Rows:1 Bytes:2001} exceeds used {Rows:4 Bytes:2000}"},
      {"wrong type", replace(R"("bursting":false)", R"("bursting":"no")"), "corrupt", "json: cannot decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.text);
    auto m = Make();
    const Health h = m->GetHealth();
    ASSERT_TRUE(h.reset.has_value());
    EXPECT_EQ(h.reset->reason, c.reason);
    if (!c.detail.empty()) {
      EXPECT_THAT(h.reset->detail, HasSubstr(c.detail));
    }
    EXPECT_FALSE(h.restored.has_value());
    EXPECT_DOUBLE_EQ(h.buckets.daily.rows, 30000);
    EXPECT_EQ(h.used_by_class.at("C3").day.rows, 0u);
    EXPECT_EQ(h.state, "OK");
    // The meter still meters and saves over the set-aside file.
    m->Observe(Ev("FILE_WRITE"));
    EXPECT_TRUE(m->Save().has_value());
  }
  EXPECT_THAT(Logged(), HasSubstr("tovra:warn budget meter: state file " + path_ +
                                  " not continued (corrupt: data after the state object); buckets start at half"));
}

TEST_F(StateFileTest, ReadRefusals) {
  {
    auto m = Make();
    EXPECT_EQ(m->GetHealth().reset->reason, "missing");
    EXPECT_EQ(m->GetHealth().reset->detail, "");
    EXPECT_THAT(Logged(), HasSubstr("tovra:info budget meter: no state file at " + path_ +
                                    "; buckets start at half"));
  }
  {
    WriteState(std::string(65537, ' '));
    auto m = Make();
    EXPECT_EQ(m->GetHealth().reset->reason, "unreadable");
  }
  {
    std::filesystem::remove(path_);
    const std::string target = env_.Path("elsewhere.json").string();
    testutil::WriteFile(target, *EncodeStateFile(ValidFile(now_)));
    std::filesystem::create_symlink(target, path_);
    auto m = Make();
    EXPECT_EQ(m->GetHealth().reset->reason, "refused_symlink");
    EXPECT_FALSE(m->GetHealth().restored.has_value());
    std::filesystem::remove(path_);
  }
  {
    std::filesystem::create_directories(path_);
    auto m = Make();
    EXPECT_EQ(m->GetHealth().reset->reason, "unreadable");
  }
}

TEST_F(StateFileTest, SaveFailuresAreCountedAndWarnedOncePerTenMinutes) {
  auto m = Make([](std::string_view, std::string_view, mode_t) -> Status { return Fail(Error("disk full")); });
  auto st = m->Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "budget meter: save " + path_ + ": disk full");
  Health h = m->GetHealth();
  EXPECT_EQ(h.persistence.errors, 1u);
  EXPECT_EQ(h.persistence.last_error, "disk full");
  EXPECT_EQ(h.persistence.last_error_at, now_);
  EXPECT_FALSE(h.persisted_at.has_value());

  std::jthread loop([&](std::stop_token stop) { m->Run(stop, milliseconds(1)); });
  for (int i = 0; i < 10000 && m->GetHealth().persistence.errors < 4; ++i) std::this_thread::sleep_for(milliseconds(1));
  loop.request_stop();
  loop.join();
  EXPECT_GE(m->GetHealth().persistence.errors, 4u);
  const std::string logged = Logged();
  const std::string line = "budget meter: save " + path_ +
                           ": disk full (counted on /health budget.persistence; logged at most once every ten minutes)";
  EXPECT_THAT(logged, HasSubstr("tovra:warn " + line));
  EXPECT_EQ(logged.find(line), logged.rfind(line));
}

TEST_F(StateFileTest, NoPathMeansNoSavesAndNoLoop) {
  Meter m(MeterOptions{.clock = &clock_});
  EXPECT_TRUE(m.Save().has_value());
  std::stop_source never;
  m.Run(never.get_token(), hours(1));  // returns at once
  EXPECT_EQ(m.GetHealth().persistence.saves, 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(StateFileCodecTest, FormatFloatV) {
  EXPECT_EQ(FormatFloatV(60000), "60000");
  EXPECT_EQ(FormatFloatV(150000000), "1.5e+08");
  EXPECT_EQ(FormatFloatV(37500000), "3.75e+07");
  EXPECT_EQ(FormatFloatV(999999), "999999");
  EXPECT_EQ(FormatFloatV(-1), "-1");
  EXPECT_EQ(FormatFloatV(0.5), "0.5");
  EXPECT_EQ(FormatFloatV(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatV(0), "0");
}

}  // namespace
}  // namespace tovra::budget
