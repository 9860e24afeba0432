#include "internal/eslistener/delivery_loss.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/eslistener/test_support_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::eslistener {
namespace {

namespace fs = std::filesystem;

ESHeartbeat Beat(std::string boot, std::uint64_t ring, std::uint64_t refused = 0, std::uint64_t failed = 0,
                 std::uint64_t discarded = 0, std::uint64_t oversize = 0) {
  ESHeartbeat hb;
  hb.boot_id = std::move(boot);
  hb.oversize_frames_dropped = oversize;
  hb.delivery_loss = fmt::format(R"({{"ring_dropped":{},"spool_refused":{},"spool_failed":{},"spool_discarded_bytes":{}}})",
                                 ring, refused, failed, discarded);
  return hb;
}

struct Fixture {
  testutil::TempEnv env;
  CapturedProcess proc;
  clock::Fake clk{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  std::string Path() const { return env.Path("data/es-delivery-loss.json").string(); }
  Fixture() { fs::create_directories(env.Path("data")); }
};

TEST(DeliveryLoss, FirstReportIsABaselineThenDifferencesBook) {
  Fixture f;
  DeliveryLossLedger l(f.clk);
  l.Configure(f.Path());
  const LossBooking first = l.Book(Beat("b1", 10, 2, 1, 0, 3));
  EXPECT_TRUE(first.baseline);
  EXPECT_EQ(f.proc.Dropped("es_extension", "ring_full"), 0u);
  const LossBooking second = l.Book(Beat("b1", 15, 2, 4, 0, 3));
  EXPECT_FALSE(second.baseline);
  EXPECT_EQ(second.ring, 5u);
  EXPECT_EQ(second.spool_failed, 3u);
  l.Shutdown();
  EXPECT_EQ(f.proc.Dropped("es_extension", "ring_full"), 5u);
  EXPECT_EQ(f.proc.Dropped("es_extension", "spool_failed"), 3u);
  EXPECT_EQ(testutil::ReadFile(f.Path()),
            R"({"boots":{"b1":{"hwm":{"ring_dropped":15,"spool_refused":2,"spool_failed":4,"spool_discarded_bytes":0,)"
            R"("oversize":3},"seen":2}}})");
  struct stat st{};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeliveryLoss, StoredMarksCarryAcrossARestart) {
  Fixture f;
  testutil::WriteFile(f.Path(), R"({"boots":{"b1":{"hwm":{"ring_dropped":15,"spool_refused":0,"spool_failed":0,)"
                                R"("spool_discarded_bytes":0,"oversize":0},"seen":4}}})");
  int writes = 0;
  DeliveryLossLedger l(f.clk, [&](std::string_view, std::string_view) -> Status {
    ++writes;
    return {};
  });
  l.Configure(f.Path());
  const LossBooking same = l.Book(Beat("b1", 15));
  EXPECT_FALSE(same.baseline);
  EXPECT_FALSE(same.new_boot);
  EXPECT_EQ(same.ring, 0u);
  const LossBooking lower = l.Book(Beat("b1", 9));  // a reset inside the process books nothing
  EXPECT_EQ(lower.ring, 0u);
  EXPECT_EQ(l.Boots().at("b1").hwm.ring_dropped, 15u);
  const LossBooking fresh = l.Book(Beat("b2", 7));
  EXPECT_TRUE(fresh.new_boot);
  EXPECT_EQ(fresh.ring, 7u);
  l.Shutdown();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(f.proc.Count("first report from extension process \"b2\""), 1);
  EXPECT_EQ(l.Boots().at("b2").seen, 7u);  // the stored seq was 4
}

TEST(DeliveryLoss, JumpsAndDiscardedBytes) {
  Fixture f;
  DeliveryLossLedger l(f.clk);
  l.Configure("");
  l.Book(Beat("b", 0));
  const LossBooking jump = l.Book(Beat("b", (1ULL << 40) + 1, 0, 0, 5000));
  EXPECT_EQ(jump.ring, 1ULL << 40);
  EXPECT_TRUE(jump.clamped);
  EXPECT_TRUE(jump.discarded);
  EXPECT_EQ(f.proc.Dropped("es_extension", "spool_unreadable"), 1u);
  EXPECT_EQ(f.proc.Dropped("es_extension", "ring_full"), 1ULL << 40);
  EXPECT_EQ(f.proc.Count("jumped by more than 1099511627776 in one beat (boot_id \"b\"); booked 1099511627776"), 1);
  EXPECT_EQ(f.proc.Count("discarded 5000 unreadable spool bytes"), 1);
  l.Shutdown();
}

TEST(DeliveryLoss, NinthBootEvictsTheOldestAndLoadTrims) {
  Fixture f;
  DeliveryLossLedger l(f.clk);
  l.Configure("");
  for (int i = 0; i < 9; ++i) l.Book(Beat("boot" + std::to_string(i), 1));
  auto boots = l.Boots();
  EXPECT_EQ(boots.size(), 8u);
  EXPECT_FALSE(boots.count("boot0"));

  std::map<std::string, BootLoss> many;
  for (int i = 0; i < 10; ++i) many["k" + std::to_string(i)] = BootLoss{{}, static_cast<std::uint64_t>(i + 1)};
  testutil::WriteFile(f.Path(), *MarshalDeliveryLossFile(many));
  DeliveryLossLedger loaded(f.clk);
  loaded.Configure(f.Path());
  auto kept = loaded.Boots();
  EXPECT_EQ(kept.size(), 8u);
  EXPECT_FALSE(kept.count("k0"));
  EXPECT_FALSE(kept.count("k1"));
  loaded.Shutdown();
}

TEST(DeliveryLoss, UnreadableStateFilesWarnOnceAndBaseline) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, false},
      {"exactly the cap", [](const fs::path& p) {
         std::string s = R"({"boots":{}})";
         s += std::string(65536 - s.size(), ' ');
         testutil::WriteFile(p, s);
       }, false},
      {"one byte over the cap", [](const fs::path& p) {
         std::string s = R"({"boots":{}})";
         s += std::string(65537 - s.size(), ' ');
         testutil::WriteFile(p, s);
       }, true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"a link", [](const fs::path& p) {
         testutil::WriteFile(p.string() + ".real", R"({"boots":{}})");
         fs::create_symlink(p.string() + ".real", p);
       }, true},
      {"not JSON", [](const fs::path& p) { testutil::WriteFile(p, "boots: yes"); }, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.make(f.Path());
    DeliveryLossLedger l(f.clk, [](std::string_view, std::string_view) -> Status { return {}; });
    l.Configure(f.Path());
    EXPECT_EQ(f.proc.Dropped("es_extension", "state_unreadable"), c.unreadable ? 1u : 0u) << c.name;
    EXPECT_EQ(f.proc.Count("unreadable ("), c.unreadable ? 1 : 0) << c.name;
    EXPECT_TRUE(l.Book(Beat("b", 3)).baseline) << c.name;
    l.Shutdown();
  }
}

TEST(DeliveryLoss, UndecodableReportCountedEveryTimeLoggedOncePerMinute) {
  Fixture f;
  DeliveryLossLedger l(f.clk);
  l.Configure("");
  ESHeartbeat bad;
  bad.boot_id = "b";
  bad.delivery_loss = R"({"ring_dropped":-1})";
  EXPECT_TRUE(l.Book(bad).undecodable);
  f.clk.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(l.Book(bad).undecodable);
  EXPECT_EQ(f.proc.Dropped("es_extension", "delivery_loss_unreadable"), 2u);
  EXPECT_EQ(f.proc.Count("delivery_loss did not decode (boot_id \"b\")"), 1);
  f.clk.Advance(std::chrono::seconds(31));
  l.Book(bad);
  EXPECT_EQ(f.proc.Count("delivery_loss did not decode"), 2);
}

TEST(DeliveryLoss, FailedSaveRetriedAndCountedOncePerStreak) {
  Fixture f;
  bool fail = true;
  int attempts = 0;
  DeliveryLossLedger l(f.clk, [&](std::string_view, std::string_view) -> Status {
    ++attempts;
    if (fail) return Fail(Error("disk full"));
    return {};
  });
  l.Configure(f.Path());
  l.Fold(Beat("b", 1));
  l.SaveNow();
  l.SaveNow();
  EXPECT_EQ(f.proc.Dropped("es_extension", "state_unsaved"), 1u);
  EXPECT_EQ(f.proc.Count("delivery-loss state not saved to"), 1);
  fail = false;
  l.SaveNow();
  EXPECT_EQ(f.proc.Count("saved to " + f.Path() + " again"), 1);
  l.Shutdown();
  EXPECT_GE(attempts, 3);
}

}  // namespace
}  // namespace tovra::eslistener
