#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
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

// A hard link planted at the user's name is neither written through nor
// counted; the rows go to a fresh file of the user's own.
TEST_F(SpoolTest, PlantedHardLinkIsNeitherWrittenNorCounted) {
  const fs::path target = env_.Path("victim");
  testutil::WriteFile(target, "precious\n");
  fs::create_hard_link(target, File(".jsonl"));
  EXPECT_EQ(Drain(dir_).summary.refused, 1u);
  ASSERT_TRUE(Append(dir_, system_clock::now(), "expiry", "", 0));
  EXPECT_EQ(testutil::ReadFile(target), "precious\n");
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.rows, 1u);
  EXPECT_TRUE(d.summary.foreign.empty()) << "its owner is the account of its name";
  EXPECT_EQ(fs::hard_link_count(target), 2u);
}

TEST(SpoolNames, FreshNamesAndWhoseRowsAFileHolds) {
  const std::string fresh = FreshBase("w-root");
  ASSERT_EQ(fresh.size(), std::string("w-root.").size() + kFreshTagLength) << fresh;
  EXPECT_TRUE(fresh.starts_with("w-root.")) << fresh;
  EXPECT_TRUE(IsFreshTag(fresh.substr(7))) << fresh;
  EXPECT_NE(FreshBase("w-root"), fresh);
  EXPECT_EQ(AccountBase(fresh), "w-root");

  const std::string root = FileBase(AccountName(0));
  const std::string nobody = FileBase(AccountName(65534));
  ASSERT_NE(root, nobody);
  ASSERT_TRUE(AccountName(4242).empty()) << "uid 4242 must have no account here";
  struct Case {
    std::string base;
    uid_t owner;
    bool want;
  };
  const std::vector<Case> cases = {
      {root, 0, true},
      {root + ".0123456789abcdef", 0, true},
      {nobody, 0, false},
      {root, 65534, false},
      {root + ".0123456789abcdef", 65534, false},
      {root + ".0123456789ABCDEF", 0, false},
      {root + ".0123", 0, false},
      {root + ".0123456789abcdef.0123456789abcdef", 0, false},
      {"w-0", 0, true},
      {"w-4242", 4242, true},
      {"w-4242.fedcba9876543210", 4242, true},
      {"w-4242", 4243, false},
      {"u-unknown", 4242, true},
      {"u-unknown.fedcba9876543210", 4242, true},
      {"u-unknown", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseBelongsTo(c.base, c.owner), c.want) << c.base << " " << c.owner;
}

// Runs fn in a child that dropped to uid (its own group only); its exit
// code is fn's. The child is killed after 10 s, so a blocked open fails
// the case instead of hanging it.
int AsUid(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Another account can put anything at a user's names in the shared folder
// before the user's first row. Whatever it is, the user's rows all land in
// a regular file of the user's own, the entry is left as it is, and the
// drain counts every row; a file of another owner is named as such.
TEST_F(SpoolTest, SpoolNameHeldBySomethingElseLosesNoRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run other accounts";
  OpenPathToAll(dir_);
  const fs::path target = env_.Path("target");
  struct Case {
    std::string name;
    // Planted at path, as the squatting account.
    std::function<int(const std::string& path)> plant;
    bool foreign;   // the drain names the planted file
    bool own;       // the rows go to the planted file itself
  };
  const std::vector<Case> cases = {
      {"another account's file, writable by all",
       [](const std::string& p) {
         ::umask(0);
         const std::string row = "{\"ts\":\"2026-01-01T00:00:00Z\",\"reason\":\"expiry\"}\n";
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::write(fd, row.data(), row.size()) == static_cast<ssize_t>(row.size()) ? 0 : 1;
       },
       true, false},
      {"a link to a file elsewhere",
       [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0 ? 0 : 1; }, false, false},
      {"a dangling link",
       [&](const std::string& p) { return ::symlink((target.string() + ".new").c_str(), p.c_str()) == 0 ? 0 : 1; },
       false, false},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0 ? 0 : 1; }, false, false},
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0 ? 0 : 1; }, false, false},
      {"the user's own file", {}, false, true},
  };
  struct Victim {
    uid_t uid;
    uid_t squatter;
  };
  for (const Victim v : {Victim{0, 65534}, Victim{65534, 4242}}) {
    const std::string base = FileBase(AccountName(v.uid));
    for (const Case& c : cases) {
      const std::string what = c.name + ", victim uid " + std::to_string(v.uid);
      for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
      testutil::WriteFile(target, "precious\n");
      const std::string path = dir_ + "/" + base + ".jsonl";
      if (c.plant) {
        ASSERT_EQ(AsUid(v.squatter, [&] { return c.plant(path); }), 0) << what;
      }
      struct stat before {};
      const bool planted = ::lstat(path.c_str(), &before) == 0;
      // A reader holds the FIFO open, so an open for writing would succeed.
      const int reader = S_ISFIFO(before.st_mode) ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;

      const int wrote = AsUid(v.uid, [&] {
        for (int i = 1; i <= 3; ++i) {
          if (!Append(dir_, T("2026-03-01T00:00:0" + std::to_string(i) + "Z"), "dead_socket", "claude-code", i)) {
            return i;
          }
        }
        return 0;
      });
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(wrote, 0) << what;

      // The planted entry is what it was; a link's target is untouched.
      if (planted) {
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << what;
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(after.st_uid, c.own ? v.uid : v.squatter) << what;
        if (!c.own) {
          EXPECT_EQ(after.st_size, before.st_size) << what;
        }
      }
      EXPECT_EQ(testutil::ReadFile(target), "precious\n") << what;
      EXPECT_FALSE(fs::exists(target.string() + ".new")) << what;

      // The rows are in exactly one regular file of the victim's.
      std::vector<std::string> rows_in;
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string n = e.path().filename().string();
        struct stat st {};
        if (!n.ends_with(".jsonl") || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != v.uid) {
          continue;
        }
        EXPECT_EQ(st.st_mode & 0777, 0600u) << what << ": " << n;
        rows_in.push_back(n);
      }
      ASSERT_EQ(rows_in.size(), 1u) << what;
      if (c.own) {
        EXPECT_EQ(rows_in[0], base + ".jsonl") << what;
      } else {
        EXPECT_TRUE(rows_in[0].starts_with(base + ".")) << what << ": " << rows_in[0];
        EXPECT_TRUE(IsFreshTag(BaseOf(rows_in[0]).substr(base.size() + 1))) << what << ": " << rows_in[0];
        EXPECT_EQ(testutil::ReadFile(dir_ + "/" + std::string(BaseOf(rows_in[0])) + ".first"),
                  "2026-03-01T00:00:01Z\n")
            << what;
      }

      auto d = Drain(dir_);
      ASSERT_FALSE(d.err.has_value()) << what;
      EXPECT_EQ(d.summary.rows, 3u) << what;
      EXPECT_EQ(d.summary.by_reason.at("dead_socket"), 3u) << what;
      EXPECT_EQ(*d.summary.first, T("2026-03-01T00:00:01Z")) << what;
      if (c.foreign) {
        ASSERT_EQ(d.summary.foreign.size(), 1u) << what;
        EXPECT_EQ(d.summary.foreign[0].path, path) << what;
        EXPECT_EQ(d.summary.foreign[0].owner, v.squatter) << what;
      } else {
        EXPECT_TRUE(d.summary.foreign.empty()) << what;
      }

      // After the drain the next rows go to the same file, emptied.
      ASSERT_EQ(AsUid(v.uid, [&] { return Append(dir_, system_clock::now(), "expiry", "", 0) ? 0 : 1; }), 0) << what;
      EXPECT_GT(fs::file_size(dir_ + "/" + rows_in[0]), 0u) << what;
      EXPECT_EQ(Drain(dir_).summary.rows, 1u) << what;
      std::size_t files = 0;
      for (const auto& e : fs::directory_iterator(dir_)) files += e.path().filename().string().ends_with(".jsonl");
      EXPECT_EQ(files, planted ? 2u : 1u) << what << ": no second fresh file";
    }
  }
}

// Another account that writes under the user's name finds the user's fresh
// file closed to it and makes one of its own, which the drain does not
// count as the user's.
TEST_F(SpoolTest, ASquatterCannotWriteOrCountAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
  OpenPathToAll(dir_);
  fs::create_directory(File(".jsonl"));
  ASSERT_TRUE(Append(dir_, T("2026-03-01T00:00:00Z"), "dead_socket", "claude-code", 7));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(AsUid(65534, [&] { return AppendAs(dir_, base_, system_clock::now(), "expiry", "", 0) ? 0 : 1; }), 0);
  }
  std::map<uid_t, fs::path> fresh;
  for (const auto& e : fs::directory_iterator(dir_)) {
    struct stat st {};
    const std::string n = e.path().filename().string();
    if (n.ends_with(".jsonl") && ::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_TRUE(fresh.emplace(st.st_uid, e.path()).second) << n;
    }
  }
  ASSERT_EQ(fresh.size(), 2u);
  const auto squatted = fs::file_size(fresh.at(65534));
  EXPECT_GT(squatted, 0u);
  auto d = Drain(dir_);
  EXPECT_EQ(d.summary.rows, 1u);
  EXPECT_EQ(d.summary.by_reason.at("dead_socket"), 1u);
  ASSERT_EQ(d.summary.foreign.size(), 1u);
  EXPECT_EQ(d.summary.foreign[0].path, fresh.at(65534).string());
  EXPECT_EQ(d.summary.foreign[0].owner, 65534u);
  EXPECT_EQ(fs::file_size(fresh.at(65534)), squatted) << "another account's file is not the drain's to empty";
  EXPECT_EQ(fs::file_size(fresh.at(0)), 0u);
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
