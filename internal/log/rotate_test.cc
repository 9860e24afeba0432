#include "internal/log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

const system_clock::time_point kT = system_clock::from_time_t(1714566600) + std::chrono::milliseconds(250);

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << p;
  if (gz == nullptr) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// True when s has the shape, where 'd' stands for any decimal digit.
bool Shaped(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

fs::path LogDir(testutil::TempEnv& env) {
  fs::path dir = env.Path("logs");
  fs::create_directories(dir);
  return dir;
}

RotateOptions Small(const fs::path& path, int64_t max_size, clock::Clock& clock) {
  RotateOptions o;
  o.path = path.string();
  o.max_size = max_size;
  o.clock = &clock;
  return o;
}

TEST(RotatingFileNames, BackupNames) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/var/log/tovra.log", "/var/log/tovra-2024-05-01T12-30-00.250.log"},
      {"/var/log/tovra", "/var/log/tovra-2024-05-01T12-30-00.250"},
      {"logs/a.b.txt", "logs/a.b-2024-05-01T12-30-00.250.txt"},
      {"tovra.log", "tovra-2024-05-01T12-30-00.250.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(RotatingFile::BackupName(c.path, kT), c.want);
}

class RotatingFileTest : public testing::Test {
 protected:
  testutil::TempEnv env;
  clock::Fake clock{kT};
};

TEST_F(RotatingFileTest, OpensOnFirstWriteWithOwnerOnlyMode) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotatingFile f(Small(path, 1000, clock));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(f.Write("one\n").has_value());
  ASSERT_TRUE(f.Write("two\n").has_value());
  EXPECT_EQ(testutil::ReadFile(path), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  testutil::WriteFile(path, "old\n");
  RotatingFile f(Small(path, 1000, clock));
  ASSERT_TRUE(f.Write("new\n").has_value());
  EXPECT_EQ(testutil::ReadFile(path), "old\nnew\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"tovra.log"});
}

TEST_F(RotatingFileTest, ExistingFileNearTheLimitIsRotatedFirst) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  testutil::WriteFile(path, std::string(90, 'o'));
  RotatingFile f(Small(path, 100, clock));
  ASSERT_TRUE(f.Write(std::string(20, 'n')).has_value());
  f.WaitMaintenance();
  EXPECT_EQ(testutil::ReadFile(path), std::string(20, 'n'));
  std::vector<std::string> names = Names(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "tovra-2024-05-01T12-30-00.250.log.gz");
  EXPECT_EQ(Gunzip((dir / names[0])), std::string(90, 'o'));
}

TEST_F(RotatingFileTest, WriteLargerThanTheMaximumFails) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotatingFile f(Small(path, 100, clock));
  Status st = f.Write(std::string(101, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "log file: write length 101 exceeds maximum file size 100");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(f.Write(std::string(100, 'x')).has_value());
  EXPECT_EQ(fs::file_size(path), 100u);
}

TEST_F(RotatingFileTest, KeepsThreeCompressedBackups) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotatingFile f(Small(path, 100, clock));
  // Each write fills a file: writes 2..6 each rotate once, a second apart
  // (with one frozen time the backups' names are bumped a millisecond at a
  // time, and a name freed by the pruning could come back as the oldest).
  for (char c = 'a'; c <= 'f'; ++c) {
    ASSERT_TRUE(f.Write(std::string(60, c)).has_value());
    clock.Advance(std::chrono::seconds(1));
  }
  f.WaitMaintenance();
  EXPECT_EQ(testutil::ReadFile(path), std::string(60, 'f'));
  std::vector<std::string> names = Names(dir);
  ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Shaped(names[i], "tovra-dddd-dd-ddTdd-dd-dd.ddd.log.gz")) << names[i];
  EXPECT_EQ(names[3], "tovra.log");
  // Oldest first by name: c, d, e survive.
  EXPECT_EQ(Gunzip((dir / names[0])), std::string(60, 'c'));
  EXPECT_EQ(Gunzip((dir / names[1])), std::string(60, 'd'));
  EXPECT_EQ(Gunzip((dir / names[2])), std::string(60, 'e'));
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanTheMaximumAge) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotateOptions o = Small(path, 100, clock);
  std::string old_name = fs::path(RotatingFile::BackupName(path.string(), kT - std::chrono::hours(24 * 15))).filename();
  std::string recent_name = fs::path(RotatingFile::BackupName(path.string(), kT - std::chrono::hours(24))).filename();
  testutil::WriteFile(dir / (old_name + ".gz"), "old");
  testutil::WriteFile(dir / recent_name, "recent");
  testutil::WriteFile(dir / "tovra-not-a-time.log", "keep");
  testutil::WriteFile(dir / "other.log", "keep");
  RotatingFile f(o);
  ASSERT_TRUE(f.Write(std::string(60, 'a')).has_value());
  ASSERT_TRUE(f.Write(std::string(60, 'b')).has_value());
  f.WaitMaintenance();
  std::vector<std::string> names = Names(dir);
  EXPECT_EQ(names, (std::vector<std::string>{"other.log", recent_name + ".gz", "tovra-2024-05-01T12-30-00.250.log.gz",
                                             "tovra-not-a-time.log", "tovra.log"}));
  EXPECT_EQ(Gunzip(dir / (recent_name + ".gz")), "recent");
  EXPECT_EQ(Gunzip(dir / "tovra-2024-05-01T12-30-00.250.log.gz"), std::string(60, 'a'));
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotateOptions o = Small(path, 100, clock);
  o.compress = false;
  RotatingFile f(o);
  for (char c = 'a'; c <= 'c'; ++c) ASSERT_TRUE(f.Write(std::string(60, c)).has_value());
  f.WaitMaintenance();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"tovra-2024-05-01T12-30-00.250.log",
                                                          "tovra-2024-05-01T12-30-00.251.log", "tovra.log"}));
  EXPECT_EQ(testutil::ReadFile(dir / "tovra-2024-05-01T12-30-00.250.log"), std::string(60, 'a'));
  EXPECT_EQ(testutil::ReadFile(dir / "tovra-2024-05-01T12-30-00.251.log"), std::string(60, 'b'));
}

TEST_F(RotatingFileTest, MissingFolderFailsTheWrite) {
  RotatingFile f(Small(env.Path("missing/tovra.log"), 100, clock));
  Status st = f.Write("x\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Text();
}

TEST_F(RotatingFileTest, ConcurrentWritesLandWhole) {
  fs::path dir = LogDir(env);
  fs::path path = dir / "tovra.log";
  RotateOptions o = Small(path, 4096, clock);
  o.max_backups = 0;
  o.max_age = std::chrono::hours(0);
  o.compress = false;
  constexpr int kThreads = 4, kEach = 300;
  {
    RotatingFile f(o);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(f.Write(fmt::format("worker {:02} line {:04}\n", t, i)).has_value());
      });
    }
  }
  std::string all;
  size_t files = 0;
  for (const std::string& n : Names(dir)) {
    std::string text = testutil::ReadFile(dir / n);
    EXPECT_LE(text.size(), 4096u);
    all += text;
    ++files;
  }
  EXPECT_GT(files, 2u);
  size_t count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(Shaped(std::string_view(all).substr(start, end - start), "worker dd line dddd"));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
}

// A file standing in for standard error, read back by the test.
struct Fallback {
  explicit Fallback(const fs::path& p) : path(p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~Fallback() { ::close(fd); }
  std::string Text() const { return testutil::ReadFile(path); }
  fs::path path;
  int fd = -1;
};

// Every entry of dir with what it is: bytes, a link's target, or "<fifo>".
std::map<std::string, std::string> Entries(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto st = e.symlink_status();
    out[e.path().filename().string()] = fs::is_symlink(st) ? "-> " + fs::read_symlink(e.path()).string()
                                        : fs::is_fifo(st)  ? "<fifo>"
                                                           : testutil::ReadFile(e.path());
  }
  return out;
}

// A path this process must not append to sends the lines to the fallback,
// after one line saying why; whatever the path names stays as it was.
TEST_F(RotatingFileTest, RefusedPathFallsBackWithOneLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& path, const fs::path& outside)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "target", p); },
       "log file: safeopen: leaf is a symlink: {path}"},
      {"dangling link", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "absent", p); },
       "log file: safeopen: leaf is a symlink: {path}"},
      {"FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "log file: safeopen: not a regular file: {path} is p---------"},
      {"file of another user",
       [](const fs::path& p, const fs::path&) {
         testutil::WriteFile(p, "theirs\n");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "log file: safeopen: not owned by this user: {path} is owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv e;
    const fs::path dir = LogDir(e);
    const fs::path outside = e.Path("outside");
    fs::create_directories(outside);
    testutil::WriteFile(outside / "target", "keep\n");
    const fs::path path = dir / "tovra.log";
    c.make(path, outside);
    const auto logs_before = Entries(dir);
    const auto outside_before = Entries(outside);
    Fallback fb(e.Path("stderr"));
    RotateOptions o = Small(path, 1000, clock);
    o.fallback_fd = fb.fd;
    {
      RotatingFile f(o);
      ASSERT_TRUE(f.Write("tovra:info one\n").has_value());
      ASSERT_TRUE(f.Write("tovra:info two\n").has_value());
    }
    std::string why = c.why;
    why.replace(why.find("{path}"), 6, path.string());
    EXPECT_EQ(fb.Text(), "tovra:error log file " + path.string() + " refused, logging to standard error instead: " +
                             why + "\ntovra:info one\ntovra:info two\n");
    EXPECT_EQ(Entries(dir), logs_before);
    EXPECT_EQ(Entries(outside), outside_before);
  }
}

// A link put at the live file's name is neither renamed nor followed at the
// rotation: the lines go to the fallback instead.
TEST_F(RotatingFileTest, RotationNeverRenamesALink) {
  const fs::path dir = LogDir(env);
  const fs::path path = dir / "tovra.log";
  testutil::WriteFile(env.Path("outside"), "keep\n");
  Fallback fb(env.Path("stderr"));
  RotateOptions o = Small(path, 100, clock);
  o.fallback_fd = fb.fd;
  RotatingFile f(o);
  ASSERT_TRUE(f.Write(std::string(60, 'a')).has_value());
  // Swapped behind the open file's back.
  fs::rename(path, dir / "moved.log");
  fs::create_symlink(env.Path("outside"), path);
  ASSERT_TRUE(f.Write(std::string(60, 'b')).has_value());
  f.WaitMaintenance();
  EXPECT_EQ(Entries(dir), (std::map<std::string, std::string>{{"moved.log", std::string(60, 'a')},
                                                               {"tovra.log", "-> " + env.Path("outside").string()}}));
  EXPECT_EQ(testutil::ReadFile(env.Path("outside")), "keep\n");
  EXPECT_EQ(fb.Text(), "tovra:error log file " + path.string() +
                           " refused, logging to standard error instead: log file: rotate: safeopen: leaf is a "
                           "symlink: " +
                           path.string() + "\n" + std::string(60, 'b'));
}

// Other failures are not refusals: the write fails and the next one tries the
// file again.
TEST_F(RotatingFileTest, MissingFolderIsRetriedNotAFallback) {
  Fallback fb(env.Path("stderr"));
  RotateOptions o = Small(env.Path("later/tovra.log"), 100, clock);
  o.fallback_fd = fb.fd;
  RotatingFile f(o);
  EXPECT_FALSE(f.Write("x\n").has_value());
  fs::create_directories(env.Path("later"));
  ASSERT_TRUE(f.Write("y\n").has_value());
  EXPECT_EQ(testutil::ReadFile(env.Path("later/tovra.log")), "y\n");
  EXPECT_EQ(fb.Text(), "");
}

}  // namespace
}  // namespace tovra::log
