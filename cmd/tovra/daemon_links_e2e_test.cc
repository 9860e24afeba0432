// End to end: the built daemon started on store and log paths that are links
// or FIFOs leaves whatever they name alone and still starts and stops; two
// SIGTERMs end a daemon whose log destination does not drain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

extern char** environ;

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The daemon's readiness report: a datagram socket at NOTIFY_SOCKET.
class Notify {
 public:
  explicit Notify(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Notify() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Waits for "READY=1" within the bound, reading drain (when >= 0) all the
// while so that the daemon's output never fills it.
bool WaitReady(const Notify& notify, int drain, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{notify.fd(), POLLIN, 0}, {drain, POLLIN, 0}};
    if (poll(fds, drain >= 0 ? 2 : 1, 100) <= 0) continue;
    if (drain >= 0 && (fds[1].revents & POLLIN) != 0) (void)!read(drain, buf, sizeof buf);
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t got = recv(notify.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 && std::string(buf, static_cast<size_t>(got)).find("READY=1") != std::string::npos) return true;
    }
  }
  return false;
}

// Starts the daemon with standard output to a file and standard error to
// err_fd (duplicated onto 2 in the child).
pid_t SpawnDaemon(const fs::path& out, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  const std::string binary = TOVRA_BINARY;
  const auto args = testutil::WithFreeDaemonPorts({"daemon"});
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

class DaemonLinksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.SetEnv("NOTIFY_SOCKET", notify_path_);
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    paths::ResetCacheForTest();
    data_ = paths::SystemDataDir();
    fs::create_directories(data_);
    fs::create_directories(log_.parent_path());
    fs::create_directories(outside_);
    testutil::WriteFile(outside_ / "target", "someone else's file, not a database\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    paths::ResetCacheForTest();
  }

  testutil::TempEnv env_;
  fs::path log_ = env_.Path("logs/tovra.log");
  fs::path outside_ = env_.Path("outside");
  fs::path out_ = env_.Path("stdout.txt");
  fs::path err_ = env_.Path("stderr.txt");
  std::string notify_path_ = env_.Path("notify.sock").string();
  fs::path data_;
  pid_t pid_ = -1;
};

TEST_F(DaemonLinksE2E, LinksAndFifosAtStoreAndLogPathsLeaveOutsideFilesAloneAndTheDaemonRuns) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& log, const fs::path& outside)> make;
    bool log_refused;
  };
  const std::vector<Case> cases = {
      {"link at tovra.db",
       [](const fs::path& data, const fs::path&, const fs::path& o) { fs::create_symlink(o / "target", data / "tovra.db"); },
       false},
      {"link at tovra.db-wal",
       [](const fs::path& data, const fs::path&, const fs::path& o) {
         fs::create_symlink(o / "target", data / "tovra.db-wal");
       },
       false},
      {"link at the log path",
       [](const fs::path&, const fs::path& log, const fs::path& o) { fs::create_symlink(o / "target", log); }, true},
      {"FIFO at the log path",
       [](const fs::path&, const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, true},
      {"log file of another user",
       [](const fs::path&, const fs::path& log, const fs::path&) {
         testutil::WriteFile(log, "theirs\n");
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case: the data and log folders emptied.
    fs::remove_all(data_);
    fs::remove_all(log_.parent_path());
    fs::create_directories(data_);
    fs::create_directories(log_.parent_path());
    fs::remove(notify_path_);
    c.make(data_, log_, outside_);
    const auto outside_before = testutil::Snapshot(outside_);
    struct stat log_before {};
    const bool had_log = ::lstat(log_.c_str(), &log_before) == 0;
    const std::string log_bytes = had_log && S_ISREG(log_before.st_mode) ? testutil::ReadFile(log_) : "";

    Notify notify(notify_path_);
    ASSERT_TRUE(notify.bound());
    pid_ = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon"}), out_, err_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitReady(notify, -1, 60s)) << "stderr: " << testutil::ReadFile(err_);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(testutil::WaitExit(pid_, 30s), 0) << testutil::ReadFile(err_);
    pid_ = -1;

    const std::string err = testutil::ReadFile(err_);
    EXPECT_EQ(testutil::Snapshot(outside_), outside_before);
    if (had_log) {
      struct stat log_after {};
      ASSERT_EQ(::lstat(log_.c_str(), &log_after), 0);
      EXPECT_EQ(log_after.st_mode, log_before.st_mode);
      EXPECT_EQ(log_after.st_ino, log_before.st_ino);
      EXPECT_EQ(log_after.st_uid, log_before.st_uid);
      if (S_ISREG(log_before.st_mode)) EXPECT_EQ(testutil::ReadFile(log_), log_bytes);
    }
    const std::string refused = "tovra:error log file " + log_.string() + " refused, logging to standard error instead: ";
    if (c.log_refused) {
      EXPECT_EQ(Count(err, refused), 1u) << err;
      EXPECT_THAT(err, HasSubstr("tovra:info daemon running: "));
      EXPECT_THAT(err, HasSubstr("tovra:info received signal terminated, shutting down daemon..."));
      // Nothing was moved aside or created beside the log path.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(log_.parent_path())) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"tovra.log"});
    } else {
      EXPECT_EQ(Count(err, refused), 0u);
      const std::string log = testutil::ReadFile(log_);
      EXPECT_THAT(log, HasSubstr("tovra:info daemon running: "));
      // The link itself was moved aside (what it names is untouched, above)
      // and the daemon ran on a fresh store of its own.
      const std::string link_name = c.name.ends_with("-wal") ? "tovra.db-wal" : "tovra.db";
      EXPECT_THAT(log, HasSubstr("audit: " + (data_ / link_name).string() +
                                 " was a symbolic link, which the audit store refuses; moved it aside as "));
      bool moved = false;
      for (const auto& e : fs::directory_iterator(data_)) {
        EXPECT_EQ(e.path().filename().string().find("tovra.db.corrupt"), std::string::npos) << e.path();
        moved = moved || (e.path().filename().string().starts_with(link_name + ".refused-") && e.is_symlink());
      }
      EXPECT_TRUE(moved);
      EXPECT_FALSE(fs::is_symlink(data_ / "tovra.db"));
      EXPECT_TRUE(fs::is_regular_file(data_ / "tovra.db"));
    }
  }
}

// The log path is refused (a FIFO nobody reads), so the lines go to standard
// error, which is a FIFO this test stops reading once the daemon is up and
// then fills. The first SIGTERM's ordered shutdown blocks on its first log
// line; the second SIGTERM still ends the process, at once and with exit 1.
TEST_F(DaemonLinksE2E, SecondSigtermEndsADaemonWhoseLoggerIsBlocked) {
  ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0);
  const fs::path err_fifo = env_.Path("stderr.fifo");
  ASSERT_EQ(mkfifo(err_fifo.c_str(), 0600), 0);
  // Three opens, three open file descriptions: the reader, the daemon's
  // blocking writer, and the test's own non-blocking writer for the filling.
  const int reader = open(err_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int child_err = open(err_fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(child_err, 0);
  const int filler = open(err_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);

  Notify notify(notify_path_);
  ASSERT_TRUE(notify.bound());
  pid_ = SpawnDaemon(out_, child_err);
  ASSERT_GT(pid_, 0);
  close(child_err);
  ASSERT_TRUE(WaitReady(notify, reader, 60s));

  // Full to the last byte: any further write of the daemon's blocks.
  const std::string chunk(4096, 'f');
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }
  while (write(filler, "f", 1) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // The precondition of the test: the ordered shutdown is stuck on its log.
  std::this_thread::sleep_for(1s);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the daemon ended on the first SIGTERM";

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(pid_, 20s), 1);
  pid_ = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  close(filler);
  close(reader);
}

}  // namespace
}  // namespace tovra::cmd
