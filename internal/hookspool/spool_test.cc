#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/hookspool/append.h"
#include "internal/hookspool/drain.h"
#include "internal/hookspool/heartbeat.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::hookspool {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point T(std::string_view s) { return *textfmt::ParseRFC3339(s); }

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.UnsetEnv("USERNAME");
    dir_ = env_.Path("spool").string();
    ASSERT_TRUE(EnsureDir(dir_));
    base_ = FileBase(CurrentUserName());
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string File(std::string_view suffix) const { return dir_ + "/" + base_ + std::string(suffix); }

  testutil::TempEnv env_;
  std::string dir_;
  std::string base_;
};

TEST(SpoolNames, FileBase) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"caf\xc3\xa9 ops", "w-caf__ops"},
      {"build agent", "w-build_agent"},
      {"DOMAIN\\bob", "w-DOMAIN_bob"},
      {"a-b_C9", "w-a-b_C9"},
      {"", "u-unknown"},
      {"\xe2\x82\xac", "w-_"},
      {"x\xff\xfey", "w-x__y"},
      {"../../etc/passwd", "w-______etc_passwd"},
      {std::string(100, 'a'), "w-" + std::string(64, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(FileBase(c.name), c.want) << c.name;
}

TEST_F(SpoolTest, UserNameComesFromTheAccountWhenUsernameIsUnset) {
  const std::string account = AccountName(::geteuid());
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(CurrentUserName(), account);
  env_.SetEnv("USERNAME", "");
  EXPECT_EQ(CurrentUserName(), account);
  env_.SetEnv("USERNAME", "build agent");
  EXPECT_EQ(CurrentUserName(), "build agent");
  EXPECT_EQ(FileBase(CurrentUserName()), "w-build_agent");
}

TEST_F(SpoolTest, DirAndDefaultDir) {
  env_.UnsetEnv(std::string(kDirEnv));
  EXPECT_EQ(Dir(), paths::SystemDataDir() + "/hook-unevaluated");
  env_.SetEnv(std::string(kDirEnv), "/x/y");
  EXPECT_EQ(Dir(), "/x/y");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  fs::create_symlink(dir_, env_.Path("linked"));
  EXPECT_FALSE(EnsureDir(env_.Path("linked").string()));
}

TEST_F(SpoolTest, AppendWritesRowsAndTheCompanionOnce) {
  ASSERT_TRUE(Append(dir_, T("2026-12-20T07:34:25.123456789Z"), "dead_socket", "claude-code", 42));
  ASSERT_TRUE(Append(dir_, T("2026-12-20T08:00:00Z"), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(File(".jsonl")),
            "{\"ts\":\"2026-12-20T07:34:25.123456789Z\",\"reason\":\"dead_socket\",\"platform\":\"claude-code\","
            "\"pid\":42}\n{\"ts\":\"2026-12-20T08:00:00Z\",\"reason\":\"expiry\"}\n");
  EXPECT_EQ(testutil::ReadFile(File(".first")), "2026-12-20T07:34:25.123456789Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(File(".jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto bad = Append(dir_, T("2026-12-20T08:00:00Z"), "timeout", "", 0);
  EXPECT_EQ(bad.error().Text(), "hookspool: \"timeout\" is not a reason");
  EXPECT_FALSE(Append(env_.Path("missing").string(), system_clock::now(), "expiry", "", 0));
  EXPECT_FALSE(fs::exists(env_.Path("missing")));
}

TEST_F(SpoolTest, SizeCap) {
  auto line = MarshalRow(Row{T("2026-01-01T00:00:00Z"), "expiry", "", 0});
  const std::size_t row = line->size() + 1;
  // Fill to exactly one row below the cap, then one row fits and the next does not.
  testutil::WriteFile(File(".jsonl"), std::string(kFileCap - row, '\n'));
  ::chmod(File(".jsonl").c_str(), 0600);
  ASSERT_TRUE(Append(dir_, T("2026-01-01T00:00:00Z"), "expiry", "", 0));
  EXPECT_EQ(fs::file_size(File(".jsonl")), static_cast<std::uintmax_t>(kFileCap));
  auto over = Append(dir_, T("2026-01-01T00:00:00Z"), "expiry", "", 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), kErrFileAtCap));
  EXPECT_EQ(over.error().Text(), "hookspool: file at cap");
  EXPECT_EQ(fs::file_size(File(".jsonl")), static_cast<std::uintmax_t>(kFileCap));
}

TEST_F(SpoolTest, ReadCountsWithoutChanging) {
  env_.UnsetEnv("USERNAME");
  EXPECT_EQ(Read(env_.Path("nope").string()).summary.by_reason.size(), 3u);
  EXPECT_FALSE(Read(env_.Path("nope").string()).err.has_value());

  testutil::WriteFile(File(".jsonl"),
                      "\n   \nplain text\n{\"ts\":\"2026-01-01T00:00:00Z\",\"reason\":\"timeout\"}\n"
                      "{\"ts\":\"2026-01-02T00:00:00Z\",\"reason\":\"expiry\"}\r\n"
                      "{\"ts\":\"\",\"reason\":\"expiry\"}\n"
                      "{\"ts\":\"2026-01-05T00:00:00Z\",\"reason\":\"refused_frame\",\"pid\":3}");
  testutil::WriteFile(File(".first"), "2025-12-31T00:00:00Z\n");
  auto got = Read(dir_);
  ASSERT_FALSE(got.err.has_value());
  const Summary& s = got.summary;
  EXPECT_EQ(s.rows, 2u);
  EXPECT_EQ(s.Total(), 2u);
  EXPECT_EQ(s.unreadable, 3u);
  EXPECT_EQ(s.by_reason.at("expiry"), 1u);
  EXPECT_EQ(s.by_reason.at("refused_frame"), 1u);
  EXPECT_EQ(s.by_reason.at("dead_socket"), 0u);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(*s.first, T("2025-12-31T00:00:00Z"));
  EXPECT_EQ(*s.last, T("2026-01-05T00:00:00Z"));
  EXPECT_GT(fs::file_size(File(".jsonl")), 0u);
  EXPECT_TRUE(fs::exists(File(".first")));
}

TEST_F(SpoolTest, OverlongLineEndsTheFile) {
  testutil::WriteFile(File(".jsonl"), "{\"ts\":\"2026-01-02T00:00:00Z\",\"reason\":\"expiry\"}\n" +
                                          std::string(70000, 'x') +
                                          "\n{\"ts\":\"2026-01-02T00:00:00Z\",\"reason\":\"expiry\"}\n");
  EXPECT_EQ(Read(dir_).summary.rows, 1u);
}

TEST_F(SpoolTest, DrainEmptiesAndTheNextRowStartsANewCompanion) {
  ASSERT_TRUE(Append(dir_, T("2026-01-01T00:00:00Z"), "expiry", "codex", 1));
  ASSERT_TRUE(Append(dir_, T("2026-01-01T00:00:01Z"), "dead_socket", "codex", 1));
  testutil::WriteFile(dir_ + "/w-orphan.first", "2020-01-01T00:00:00Z\n");
  auto drained = Drain(dir_);
  ASSERT_FALSE(drained.err.has_value());
  EXPECT_EQ(drained.summary.rows, 2u);
  EXPECT_EQ(fs::file_size(File(".jsonl")), 0u);
  EXPECT_FALSE(fs::exists(File(".first")));
  EXPECT_EQ(Read(dir_).summary.rows, 0u);

  ASSERT_TRUE(Append(dir_, T("2026-02-01T00:00:00Z"), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(File(".first")), "2026-02-01T00:00:00Z\n");
}

TEST_F(SpoolTest, DrainWithAConcurrentAppenderLosesNoRow) {
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (Append(dir_, system_clock::now(), "expiry", "p", i + 1)) ++written;
    }
    done = true;
  });
  std::uint64_t counted = 0;
  while (!done) {
    auto d = Drain(dir_);
    ASSERT_FALSE(d.err.has_value());
    counted += d.summary.rows;
    EXPECT_EQ(d.summary.refused, 0u);
  }
  writer.join();
  counted += Drain(dir_).summary.rows;
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(counted, static_cast<std::uint64_t>(written.load()));
}

TEST_F(SpoolTest, PlantedLinksAreRefused) {
  const fs::path target = env_.Path("victim");
  testutil::WriteFile(target, "precious\n");
  fs::create_symlink(target, File(".jsonl"));
  auto st = Append(dir_, system_clock::now(), "expiry", "", 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), safeopen::kErrLeafLink)) << st.error().Text();
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.files, 0u);  // a link is not a spool file
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");

  // A hard link to a file elsewhere: the writer and the drain both leave it alone.
  fs::remove(File(".jsonl"));
  fs::create_hard_link(target, File(".jsonl"));
  EXPECT_FALSE(Append(dir_, system_clock::now(), "expiry", "", 0));
  auto d2 = Drain(dir_);
  EXPECT_EQ(d2.summary.refused, 1u);
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");

  // A link at the companion's path is neither followed nor overwritten.
  fs::remove(File(".jsonl"));
  fs::create_symlink(target, File(".first"));
  ASSERT_TRUE(Append(dir_, system_clock::now(), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");
}

TEST_F(SpoolTest, AnotherUsersFileIsNotShared) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  testutil::WriteFile(File(".jsonl"), "{\"ts\":\"2026-01-02T00:00:00Z\",\"reason\":\"expiry\"}\n");
  ASSERT_EQ(::chown(File(".jsonl").c_str(), 4242, 4242), 0);
  auto st = Append(dir_, system_clock::now(), "expiry", "", 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "hookspool: " + File(".jsonl") + " is owned by uid 4242, not 0");
  // The drain counts only files owned by the account their name belongs to.
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.rows, 0u);
  EXPECT_EQ(d.summary.refused, 1u);
  EXPECT_GT(fs::file_size(File(".jsonl")), 0u);
}

TEST_F(SpoolTest, Heartbeat) {
  const std::string data = env_.Path("data").string();
  fs::create_directories(data);
  EXPECT_EQ(HeartbeatStamp(data), data + "/daemon-heartbeat");
  EXPECT_FALSE(GapSeconds(data, system_clock::now()).has_value());
  const auto t = T("2026-03-01T10:00:00.5Z");
  ASSERT_TRUE(TouchHeartbeat(data, t));
  EXPECT_EQ(GapSeconds(data, T("2026-03-01T10:01:40.4Z")), 99);
  EXPECT_EQ(GapSeconds(data, T("2026-03-01T09:00:00Z")), 0);
  testutil::WriteFile(env_.Path("other"), "x");
  fs::remove(HeartbeatStamp(data));
  fs::create_symlink(env_.Path("other"), HeartbeatStamp(data));
  EXPECT_FALSE(TouchHeartbeat(data, t));
}

}  // namespace
}  // namespace tovra::hookspool
