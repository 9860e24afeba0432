#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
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

TEST_F(SpoolTest, UserNameComesFromTheAccountNeverFromUsername) {
  const std::string account = AccountName(::geteuid());
  ASSERT_FALSE(account.empty());
  for (const char* username : {"", "build agent", "root", "nobody"}) {
    env_.SetEnv("USERNAME", username);
    EXPECT_EQ(CurrentUserName(), account) << username;
  }
  env_.UnsetEnv("USERNAME");
  EXPECT_EQ(CurrentUserName(), account);
}

// Runs fn in a child that dropped to uid/gid 65534; its exit code is fn's.
int AsNobody(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The folder's whole path must be open to the unprivileged child.
void OpenPathToAll(const fs::path& dir) {
  for (fs::path p = dir.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
  }
}

TEST_F(SpoolTest, EnsureDirCreatesTheSharedFolderOrRefuses) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // what is at the path before
    bool ok;
    std::string error;  // a part of the refusal
  };
  const fs::path victim = env_.Path("victim");
  const std::vector<Case> cases = {
      {"absent, parents too", [](const fs::path&) {}, true, ""},
      {"own folder of another mode", [](const fs::path& p) { fs::create_directories(p); ::chmod(p.c_str(), 0755); },
       true, ""},
      {"link to a folder",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(victim, p);
       },
       false, "is a symbolic link; refusing it"},
      {"regular file",
       [](const fs::path& p) { testutil::WriteFile(p, "x"); },
       false, "is not a folder; refusing it"},
      {"folder of another account",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0755);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       false, "is owned by uid 4242, not 0; refusing it"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.name == "folder of another account" && ::geteuid() != 0) continue;
    fs::create_directories(victim);
    ::chmod(victim.c_str(), 0700);
    const fs::path dir = env_.Path("case" + std::to_string(i)) / "data" / "hook-unevaluated";
    c.plant(dir);
    auto st = EnsureDir(dir.string());
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    struct stat vs {};
    ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
    EXPECT_EQ(vs.st_mode & 07777, 0700u) << c.name << ": a link's target is never changed";
    struct stat ds {};
    ASSERT_EQ(::lstat(dir.c_str(), &ds), 0) << c.name;
    if (c.ok) {
      EXPECT_TRUE(S_ISDIR(ds.st_mode)) << c.name;
      EXPECT_EQ(ds.st_mode & 07777, 01777u) << c.name;
      EXPECT_EQ(ds.st_uid, ::geteuid()) << c.name;
      EXPECT_TRUE(EnsureDir(dir.string())) << c.name << ": a second start keeps it";
    } else {
      EXPECT_NE(st.error().Text().find("hookspool: spool folder " + dir.string() + " " + c.error),
                std::string::npos)
          << c.name << ": " << st.error().Text();
      if (S_ISDIR(ds.st_mode)) EXPECT_EQ(ds.st_mode & 07777, 0755u) << c.name << ": a refused folder is left alone";
    }
  }
}

// Every account writes the file of its own account name whatever USERNAME
// says, so the drain (which names a file's owner by the same rule) counts
// every row.
TEST_F(SpoolTest, WriterAndDrainAgreeOnNamesWhateverUsernameSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
  OpenPathToAll(dir_);
  env_.SetEnv("USERNAME", "nobody");
  ASSERT_TRUE(Append(dir_, system_clock::now(), "dead_socket", "claude-code", 1));
  env_.SetEnv("USERNAME", "root");
  EXPECT_EQ(AsNobody([&] { return Append(dir_, system_clock::now(), "expiry", "codex", 2) ? 0 : 1; }), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/" + FileBase(AccountName(::geteuid())) + ".jsonl"));
  EXPECT_TRUE(fs::exists(dir_ + "/" + FileBase(AccountName(65534)) + ".jsonl"));
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.rows, 2u);
  EXPECT_EQ(d.summary.files, 2u);
  EXPECT_EQ(d.summary.refused, 0u);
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

TEST_F(SpoolTest, PlantedLinksAreNeitherFollowedNorKept) {
  const fs::path target = env_.Path("victim");
  testutil::WriteFile(target, "precious\n");
  fs::create_symlink(target, File(".jsonl"));
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.files, 0u);  // a link is not a spool file
  // The folder's owner may remove what sits at its own name: the link goes
  // and the row lands in a file of its own.
  ASSERT_TRUE(Append(dir_, system_clock::now(), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");
  EXPECT_FALSE(fs::is_symlink(File(".jsonl")));
  EXPECT_EQ(Read(dir_).summary.rows, 1u);

  // A hard link to a file elsewhere: the drain leaves it alone, the writer
  // replaces it without writing through it.
  fs::remove(File(".jsonl"));
  fs::create_hard_link(target, File(".jsonl"));
  auto d2 = Drain(dir_);
  EXPECT_EQ(d2.summary.refused, 1u);
  ASSERT_TRUE(Append(dir_, system_clock::now(), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");
  EXPECT_EQ(Drain(dir_).summary.rows, 1u);

  // A link at the companion's path is neither followed nor overwritten.
  fs::remove(File(".jsonl"));
  fs::remove(File(".first"));
  fs::create_symlink(target, File(".first"));
  ASSERT_TRUE(Append(dir_, system_clock::now(), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");
  EXPECT_FALSE(fs::is_symlink(File(".first")));
}

// Another account's file at root's name (a squat) refuses root's rows at the
// drain, but no longer root's next row: root replaces it. An unprivileged
// account cannot do the same to root's file in the sticky folder.
TEST_F(SpoolTest, ASquattedNameCannotStopRootsRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  OpenPathToAll(dir_);
  testutil::WriteFile(File(".jsonl"), "{\"ts\":\"2026-01-02T00:00:00Z\",\"reason\":\"expiry\"}\n");
  testutil::WriteFile(File(".first"), "2020-01-01T00:00:00Z\n");
  ASSERT_EQ(::chown(File(".jsonl").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(File(".first").c_str(), 65534, 65534), 0);
  // The drain counts only files owned by the account their name belongs to.
  auto d = Read(dir_);
  EXPECT_EQ(d.summary.rows, 0u);
  EXPECT_EQ(d.summary.refused, 1u);

  ASSERT_TRUE(Append(dir_, T("2026-03-01T00:00:00Z"), "dead_socket", "claude-code", 7));
  struct stat st {};
  ASSERT_EQ(::lstat(File(".jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(testutil::ReadFile(File(".first")), "2026-03-01T00:00:00Z\n");

  // The unprivileged account can neither write root's file nor take its name.
  EXPECT_EQ(AsNobody([&] { return AppendAs(dir_, base_, system_clock::now(), "expiry", "", 0) ? 0 : 1; }), 1);
  ASSERT_EQ(::lstat(File(".jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  auto drained = Drain(dir_);
  EXPECT_EQ(drained.summary.rows, 1u);
  EXPECT_EQ(drained.summary.by_reason.at("dead_socket"), 1u);
  EXPECT_EQ(drained.summary.refused, 0u);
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
