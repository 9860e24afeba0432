// End to end: the built program, run as "tovra daemon" in local mode inside a
// temporary machine folder, stopped with SIGTERM by this test.
#include <fcntl.h>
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
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "internal/testutil/ports.h"
#include "internal/daemon/shutdown.h"
#include "internal/audit/schema.h"
#include "internal/crypto/ca.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platformops/store_files.h"
#include "internal/platformops/trust_store.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

extern char** environ;

namespace tovra::cmd {

using namespace tovra::daemon;  // NOLINT: the commands drive the hub
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err) {
  return testutil::SpawnWithOutput(TOVRA_BINARY, args, out, err);
}

int WaitExit(pid_t pid, std::chrono::seconds within) { return testutil::WaitExit(pid, within); }

class DaemonE2E : public ::testing::Test {
 protected:
  // Starts the daemon, waits for its running line, stops it with SIGTERM and
  // answers its exit code (-1: it never ran or never ended).
  int RunOnce(const std::vector<std::string>& args) {
    return testutil::RunUntilTextThenStop(TOVRA_BINARY, args, out_, err_, log_, "tovra:info daemon running: ");
  }

  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
  }
  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
};

TEST_F(DaemonE2E, RunsUntilSigtermThenTearsDownInOrderAndExitsZero) {
  // The readiness report goes to NOTIFY_SOCKET when it is set.
  const std::string sock_path = env_.Path("notify.sock").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  env_.SetEnv("NOTIFY_SOCKET", sock_path);

  const auto cfg = env_.Path("config.yaml");
  testutil::WriteFile(cfg, "log_level: debug\n");
  const auto args = testutil::WithFreeDaemonPorts({"daemon", "--config", cfg.string()});
  pid_t pid = Spawn(args, out_, err_);
  ASSERT_GT(pid, 0);

  const std::string running_line = "tovra:info daemon running: proxy=:" + args[4] + ", api=:" + args[6];
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    running = testutil::ReadFile(log_).find(running_line) != std::string::npos;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  if (!running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "no running line; stderr: " << testutil::ReadFile(err_) << "\nlog: " << testutil::ReadFile(log_);
  }
  char buf[64] = {};
  timeval tv{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got = recv(sock, buf, sizeof buf - 1, 0);
  close(sock);
  EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "READY=1");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 30s), 0) << testutil::ReadFile(err_);

  const std::string log = testutil::ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("tovra:info received signal terminated, shutting down daemon..."));
  size_t at = log.find("received signal terminated");
  for (size_t i = 0; i < kTeardownStepNames.size(); ++i) {
    const std::string line =
        "shutdown: teardown step " + std::to_string(i + 1) + "/11 " + std::string(kTeardownStepNames[i]);
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << log;
    at = next;
  }
  EXPECT_LT(log.find("stopping service: forwarder"), log.find("teardown step 11/11"));
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("tovra: LOCAL MODE via TOVRA_LOCAL_MODE"));
}

// What a file was after a start: its bytes and its modification time.
struct FileState {
  std::string bytes;
  timespec mtime{};
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileState StateOf(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) f.mtime = st.st_mtim;
  f.bytes = testutil::ReadFile(path);
  return f;
}

TEST_F(DaemonE2E, FirstStartCreatesTheSeedKeysCAAndBundleAndASecondStartChangesNone) {
  env_.SetEnv("TOVRA_PASSPHRASE", "e2e passphrase");
  paths::ResetCacheForTest();
  const std::string data = paths::SystemDataDir();
  // The stand-in machine root store holds one unrelated root.
  auto root = crypto::GenerateCA({}, std::chrono::system_clock::now());
  ASSERT_TRUE(root);
  testutil::WriteFile(env_.Path("machine-root.pem"), (*root)->CertPEM());
  ASSERT_TRUE(platformops::RootStore(platformops::StoreLayout::Default().RootStoreDir())
                  .Add(env_.Path("machine-root.pem").string()));
  paths::ResetCacheForTest();

  const std::vector<std::string> files = {
      ".machine-seed", "keys/tovra.key", "keys/tovra.pub", "ca/tovra-ca.crt", "ca/tovra-ca.key.enc",
      "ca/tovra-ca-bundle.pem",
  };
  for (const auto& f : files) ASSERT_FALSE(std::filesystem::exists(paths::Join({data, f}))) << f;

  ASSERT_EQ(RunOnce(testutil::WithFreeDaemonPorts({"daemon"})), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
  std::map<std::string, FileState> first;
  for (const auto& f : files) {
    first[f] = StateOf(paths::Join({data, f}));
    EXPECT_FALSE(first[f].bytes.empty()) << f << "\nstderr: " << testutil::ReadFile(err_);
  }
  EXPECT_EQ(first[".machine-seed"].bytes.size(), 32u);
  const std::string& key = first["keys/tovra.key"].bytes;
  EXPECT_TRUE(key.starts_with("TOVRA-ENC-V2:")) << key.substr(0, 20);
  EXPECT_TRUE(first["keys/tovra.pub"].bytes.starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_NE(first["ca/tovra-ca-bundle.pem"].bytes.find(first["ca/tovra-ca.crt"].bytes), std::string::npos);
  EXPECT_NE(first["ca/tovra-ca-bundle.pem"].bytes.find((*root)->CertPEM()), std::string::npos);
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("generating a NEW signing identity"));
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("device key minted before first registration"));

  // Some file systems keep whole-second times: a second start in the same
  // second would hide a rewrite.
  std::this_thread::sleep_for(1100ms);
  std::filesystem::remove(log_);
  ASSERT_EQ(RunOnce(testutil::WithFreeDaemonPorts({"daemon"})), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
  for (const auto& f : files) EXPECT_TRUE(StateOf(paths::Join({data, f})) == first[f]) << f << " changed";
  EXPECT_THAT(testutil::ReadFile(err_), ::testing::Not(HasSubstr("generating a NEW signing identity")));
  EXPECT_THAT(testutil::ReadFile(log_), ::testing::Not(HasSubstr("device key minted")));
}

// Rows of a query on a database file, each column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> QueryFile(const std::string& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(DaemonE2E, AuditStoreIsCreatedOwnerOnlyWithItsSchemaAndReopenedByTheNextStart) {
  paths::ResetCacheForTest();
  const std::string data = paths::SystemDataDir();
  const std::string file = paths::Join({data, "tovra.db"});
  ASSERT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(RunOnce(testutil::WithFreeDaemonPorts({"daemon"})), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
  // Closed cleanly at the stop: the write-ahead log was folded in and removed
  // (looked at before anything here opens the file).
  EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << testutil::ReadFile(log_);
  EXPECT_FALSE(std::filesystem::exists(file + "-shm"));

  // The schema the store declares, applied to a scratch file.
  const std::string want_file = env_.Path("want.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(want_file.c_str(), &raw), SQLITE_OK);
    ASSERT_TRUE(audit::ApplySchema(raw).has_value());
    sqlite3_close(raw);
  }
  const std::string schema_sql =
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name";
  const auto want = QueryFile(want_file, schema_sql);
  ASSERT_EQ(want.size(), 15u);  // three tables, twelve indexes
  EXPECT_EQ(QueryFile(file, schema_sql), want);
  EXPECT_EQ(QueryFile(file, "SELECT COUNT(*) FROM pragma_table_info('audit_log')"),
            (std::vector<std::vector<std::string>>{{"38"}}));
  EXPECT_EQ(QueryFile(file, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  EXPECT_EQ(ModeOf(file), 0600u);

  // A row written between the runs is there for the next start to read.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO audit_log (timestamp, server_name, direction, method, verdict, signature, "
                           "public_key) VALUES ('2025-01-01T00:00:00Z', 'e2e', 'event', 'between-runs', 'observed', "
                           "'', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  std::filesystem::remove(log_);
  ASSERT_EQ(RunOnce(testutil::WithFreeDaemonPorts({"daemon"})), 0) << testutil::ReadFile(err_) << "\n" << testutil::ReadFile(log_);
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("audit: warmed live-view ring with 1 rows from audit_log"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(QueryFile(file, schema_sql), want);
  EXPECT_EQ(QueryFile(file, "SELECT method FROM audit_log"),
            (std::vector<std::vector<std::string>>{{"between-runs"}}));
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find("tovra.db.corrupt"), std::string::npos) << entry.path();
  }
}

TEST_F(DaemonE2E, BrokenConfigurationIsRefusedWithExitOne) {
  const auto cfg = env_.Path("config.yaml");
  testutil::WriteFile(cfg, "local_mode: yes\n");
  pid_t pid = Spawn(testutil::WithFreeDaemonPorts({"daemon", "--config", cfg.string()}), out_, err_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 30s), 1);
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("tovra: failed to load config " + cfg.string() + ": "));
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("local_mode must be exactly `true` or `false`"));
}

// A link at the audit store's name is moved aside (the link itself; what it
// names is left alone) and the daemon runs on a fresh store of its own.
TEST_F(DaemonE2E, ALinkAtTheAuditStoreIsMovedAsideAndAFreshStoreIsUsed) {
  paths::ResetCacheForTest();
  const std::string data = paths::SystemDataDir();
  const std::string file = paths::Join({data, "tovra.db"});
  const std::string target = env_.Path("elsewhere.db").string();
  testutil::WriteFile(target, "someone else's file");
  std::filesystem::create_directories(data);
  std::filesystem::create_symlink(target, file);
  ASSERT_EQ(RunOnce(testutil::WithFreeDaemonPorts({"daemon"})), 0) << testutil::ReadFile(err_) << testutil::ReadFile(log_);
  const std::string log = testutil::ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("audit: " + file + " was a symbolic link, which the audit store refuses; moved it aside as " +
                             file + ".refused-"));
  EXPECT_EQ(testutil::ReadFile(target), "someone else's file");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(QueryFile(file, "SELECT COUNT(*) FROM pragma_table_info('audit_log')"),
            (std::vector<std::vector<std::string>>{{"38"}}));
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    kept = kept || (e.path().filename().string().starts_with("tovra.db.refused-") && e.is_symlink());
  }
  EXPECT_TRUE(kept);
}

TEST_F(DaemonE2E, TokenOnTheCommandLineIsRefusedWithExitTwo) {
  pid_t pid = Spawn(testutil::WithFreeDaemonPorts({"daemon", "--token=abc"}), out_, err_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 30s), 2);
}

TEST_F(DaemonE2E, PortsGivenAfterAnEqualsSignAreTheOnesItListensOn) {
  const std::string port = std::to_string(testutil::FreeLoopbackPort());
  std::string api = std::to_string(testutil::FreeLoopbackPort());
  while (api == port) api = std::to_string(testutil::FreeLoopbackPort());
  EXPECT_EQ(RunOnce({"daemon", "--port=" + port, "--api-port=" + api}), 0) << testutil::ReadFile(err_);
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("tovra:info daemon running: proxy=:" + port + ", api=:" + api));
}

TEST_F(DaemonE2E, PortValuesThatDoNotParseOrFitAndFlagsWithoutAValueAreRefusedWithExitTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "abc"}, "--port \"abc\" is not a decimal port number"},
      {{"--port", "9091x"}, "--port \"9091x\" is not a decimal port number"},
      {{"--port", "0"}, "--port \"0\" is outside 1-65535"},
      {{"--api-port", "x8080"}, "--api-port \"x8080\" is not a decimal port number"},
      {{"--api-port", "65536"}, "--api-port \"65536\" is outside 1-65535"},
      {{"--port=abc"}, "--port \"abc\" is not a decimal port number"},
      {{"--port="}, "--port \"\" is not a decimal port number"},
      {{"--api-port=0"}, "--api-port \"0\" is outside 1-65535"},
      {{"--port"}, "--port needs a value"},
      {{"--config"}, "--config needs a value"},
  };
  for (const auto& [flags, want] : cases) {
    SCOPED_TRACE(want);
    std::vector<std::string> args = {"daemon"};
    args.insert(args.end(), flags.begin(), flags.end());
    pid_t pid = Spawn(args, out_, err_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 30s), 2);
    EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("tovra: daemon init failed: " + want + "\n"));
    EXPECT_EQ(testutil::ReadFile(log_).find("daemon running"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovra::cmd
