// End to end: the built daemon opens approvals.db and the presence key folder,
// cancels the held rows a previous run left pending (signed with the device
// key), keeps legacy rows, creates the prompts' group salt, and stops its broker within its budget on SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/testutil/ports.h"
#include "internal/approval/store.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<approval::RecordSigner> ThrowawaySigner() {
  std::string seed(crypto::GenerateEd25519Seed()->view());
  std::string pub = *crypto::Ed25519PublicFromSeed(seed);
  return std::make_shared<approval::Ed25519RecordSigner>(seed + pub, pub);
}

approval::HeldRow Held(std::string id) {
  approval::HeldRow r;
  r.ID = id;
  r.HoldID = "hold-" + id;
  r.Session = "s";
  r.Harness = "claude-code";
  r.Tool = "Bash";
  r.ArgumentsJSON = "{}";
  r.Digest = "digest-" + id;
  r.GrantKey = "grant-" + id;
  r.CreatedAt = std::chrono::system_clock::now();
  r.ExpiresAt = r.CreatedAt + 1h;
  return r;
}

TEST(DaemonApprovalsE2E, StoreSweepAndStop) {
  testutil::TempEnv env;
  const std::filesystem::path log = env.Path("logs/tovra.log");
  env.SetEnv("TOVRA_LOCAL_MODE", "1");
  env.SetEnv("TOVRA_LOG_FILE", log.string());
  env.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  env.UnsetEnv("NOTIFY_SOCKET");
  env.UnsetEnv("TOVRA_PASSPHRASE");
  paths::ResetCacheForTest();
  const std::string data = paths::SystemDataDir();

  std::string legacy_id;
  {
    auto db = approval::DB::Open(data);
    ASSERT_TRUE(db) << db.error().Text();
    (*db)->SetRecordSigner(ThrowawaySigner());
    ASSERT_TRUE((*db)->InsertHeld(Held("one")));
    ASSERT_TRUE((*db)->InsertHeld(Held("two")));
    auto legacy = (*db)->Create("agent", "name", "tool", "{}", "local", std::nullopt, std::nullopt, 3600);
    ASSERT_TRUE(legacy);
    legacy_id = legacy->ID;
    ASSERT_TRUE((*db)->Close());
  }

  pid_t pid = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon"}), env.Path("out"), env.Path("err"));
  ASSERT_GT(pid, 0);
  bool running = false;
  for (int i = 0; i < 1500 && !running; ++i) {
    running = testutil::ReadFile(log).find("tovra:info daemon running: ") != std::string::npos;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  const std::string diag = testutil::ReadFile(env.Path("err")) + "\n" + testutil::ReadFile(log);
  if (!running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << diag;
  }
  const auto stop_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(pid, 30s), 0) << diag;
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);

  const std::string text = testutil::ReadFile(log);
  EXPECT_NE(text.find("approval: startup sweep cancelled 2 orphaned request(s) (daemon_restart)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("approval: no machine key for record_sig"), std::string::npos) << text;

  struct stat st {};
  ASSERT_EQ(::stat((data + "/approvals.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data + "/approvals.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(raw);
  }
  // The approval start made the prompts' group salt: 32 bytes, owner only.
  ASSERT_EQ(::stat((data + "/approval-group.salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data + "/approval").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The cancellations verify under the device key's public half.
  const std::string pub_pem = testutil::ReadFile(crypto::PublicKeyPath(data));
  auto block = crypto::DecodePem(pub_pem);
  ASSERT_TRUE(block);
  auto spki = crypto::ParseSpki(block->bytes);
  ASSERT_TRUE(spki && spki->is_ed25519);
  auto db = approval::DB::OpenReadOnly(data);
  ASSERT_TRUE(db) << db.error().Text();
  (*db)->SetRecordSigner(std::make_shared<approval::Ed25519RecordSigner>("", spki->raw));
  for (const char* id : {"one", "two"}) {
    auto status = (*db)->VerifiedHeldStatus(id);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, "cancelled");
    EXPECT_EQ((**(*db)->GetHeld(id)).Reason, "daemon_restart");
  }
  auto legacy = (*db)->Get(legacy_id);
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ((*legacy)->Status, "pending");
  (void)(*db)->Close();
  paths::ResetCacheForTest();
}

}  // namespace
}  // namespace tovra::cmd
