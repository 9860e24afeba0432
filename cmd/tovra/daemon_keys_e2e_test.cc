// End to end: what the built daemon does with its keys at start — the trust
// bundle it writes for agents, and how it reports a device key it cannot use.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/daemon/audit_stores.h"
#include "internal/audit/db.h"
#include "internal/crypto/ca.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/seed.h"
#include "internal/crypto/trust_bundle.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class DaemonKeysE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_PASSPHRASE");
    paths::ResetCacheForTest();
    data_ = paths::SystemDataDir();
  }
  void TearDown() override { paths::ResetCacheForTest(); }

  // Starts the daemon, waits for its running line, stops it with SIGTERM and
  // answers its exit code (-1: it never ran or never ended).
  int RunOnce() {
    pid_t pid = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon"}), out_, err_);
    if (pid <= 0) return -1;
    for (int i = 0; i < 1500; ++i) {
      if (testutil::ReadFile(log_).find("tovra:info daemon running: ") != std::string::npos) {
        if (kill(pid, SIGTERM) != 0) return -1;
        return testutil::WaitExit(pid, 30s);
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string Diagnostics() { return "stderr: " + testutil::ReadFile(err_) + "\nlog: " + testutil::ReadFile(log_); }

  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::string data_;
};

std::string NewRootPEM() {
  auto ca = crypto::GenerateCA({}, std::chrono::system_clock::now());
  return ca ? (*ca)->CertPEM() : std::string();
}

// The leaf certificate alone (the chain's first block).
std::string LeafPEM(const crypto::LeafCert& leaf) {
  const std::string end = "-----END CERTIFICATE-----\n";
  return leaf.chain_pem.substr(0, leaf.chain_pem.find(end) + end.size());
}

// Exit code of `openssl verify -purpose sslserver -CAfile bundle leaf`, its
// output in *out.
int OpenSSLVerify(const testutil::TempEnv& env, const std::string& bundle, const std::string& leaf,
                  std::string* out) {
  const auto stdout_file = env.Path("openssl.out");
  const auto stderr_file = env.Path("openssl.err");
  pid_t pid = testutil::SpawnWithOutput(
      "/usr/bin/openssl", {"verify", "-purpose", "sslserver", "-CAfile", bundle, leaf}, stdout_file, stderr_file);
  if (pid <= 0) return -1;
  const int code = testutil::WaitExit(pid, 30s);
  *out = testutil::ReadFile(stdout_file) + testutil::ReadFile(stderr_file);
  return code;
}

TEST_F(DaemonKeysE2E, FreshStartWritesTheBundleOfHostRootsAndCAAndOpenSSLAcceptsItsLeaves) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command line on this machine";
  const std::string host_roots = NewRootPEM() + NewRootPEM();
  const std::string host_bundle = env_.Path("host/ca-certificates.crt").string();
  testutil::WriteFile(host_bundle, host_roots);
  env_.SetEnv("TOVRA_SYSTEM_CA_BUNDLE", host_bundle);

  const std::string bundle_path = crypto::BundlePath(data_);
  ASSERT_FALSE(std::filesystem::exists(bundle_path));
  ASSERT_EQ(RunOnce(), 0) << Diagnostics();
  const std::string stderr_text = testutil::ReadFile(err_);
  EXPECT_THAT(stderr_text, Not(HasSubstr("could not create CA bundle"))) << stderr_text;
  EXPECT_THAT(stderr_text, HasSubstr("tovra: CA bundle=3 certs (system=2 from windows:LocalMachine/ROOT, "));

  // The daemon's CA, loaded as any later process of this machine loads it.
  auto ca = crypto::EnsureCA(data_);
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(testutil::ReadFile(bundle_path), host_roots + (*ca)->CertPEM());

  auto leaf = (*ca)->GenerateLeafCert("api.anthropic.com");
  ASSERT_TRUE(leaf) << leaf.error().Text();
  const std::string leaf_path = env_.Path("leaf.pem").string();
  testutil::WriteFile(leaf_path, LeafPEM(*leaf));
  std::string out;
  EXPECT_EQ(OpenSSLVerify(env_, bundle_path, leaf_path, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr(leaf_path + ": OK"));

  // A host outside the CA's name constraints is still refused.
  auto outside = (*ca)->GenerateLeafCert("www.wikipedia.org");
  ASSERT_TRUE(outside) << outside.error().Text();
  const std::string outside_path = env_.Path("outside.pem").string();
  testutil::WriteFile(outside_path, LeafPEM(*outside));
  EXPECT_NE(OpenSSLVerify(env_, bundle_path, outside_path, &out), 0) << out;
}

// A key file the daemon must not use, how it was made, and what the error says.
struct BrokenKey {
  std::string name;
  std::function<void(const testutil::TempEnv& env, const std::string& data)> make;
  std::string error;
};

std::vector<BrokenKey> BrokenKeys() {
  return {
      {"zero bytes",
       [](const testutil::TempEnv&, const std::string& data) { testutil::WriteFile(crypto::PrivateKeyPath(data), ""); },
       "is empty (0 bytes)"},
      {"symbolic link",
       [](const testutil::TempEnv& env, const std::string& data) {
         testutil::WriteFile(env.Path("elsewhere.key"), "x");
         std::filesystem::create_directories(crypto::KeyDir(data));
         std::filesystem::create_symlink(env.Path("elsewhere.key"), crypto::PrivateKeyPath(data));
       },
       "safeopen: leaf is a symlink"},
      {"owned by another account",
       [](const testutil::TempEnv&, const std::string& data) {
         ASSERT_TRUE(crypto::EnsureMachineSeed(data));
         auto passphrase = crypto::ResolveSigningPassphraseE(data);
         ASSERT_TRUE(passphrase) << passphrase.error().Text();
         ASSERT_TRUE(crypto::EnsureKeyPair(data, passphrase->view()));
         ASSERT_EQ(::chown(crypto::PrivateKeyPath(data).c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       "is owned by uid 65534, not by uid 0"},
  };
}

TEST_F(DaemonKeysE2E, UnusableDeviceKeyIsNamedOnStandardErrorAndRowsGoUnsigned) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  for (const BrokenKey& c : BrokenKeys()) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    env.SetEnv("TOVRA_LOCAL_MODE", "1");
    const auto log = env.Path("logs/tovra.log");
    env.SetEnv("TOVRA_LOG_FILE", log.string());
    paths::ResetCacheForTest();
    const std::string data = paths::SystemDataDir();
    c.make(env, data);
    if (HasFatalFailure()) return;
    const std::string key_path = crypto::PrivateKeyPath(data);
    struct stat before {};
    ASSERT_EQ(::lstat(key_path.c_str(), &before), 0);

    const auto out = env.Path("stdout.txt");
    const auto err = env.Path("stderr.txt");
    pid_t pid = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon"}), out, err);
    ASSERT_GT(pid, 0);
    bool running = false;
    for (int i = 0; i < 1500 && !running; ++i) {
      running = testutil::ReadFile(log).find("tovra:info daemon running: ") != std::string::npos;
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << testutil::ReadFile(err) << "\n" << testutil::ReadFile(log);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(testutil::WaitExit(pid, 30s), 0);

    const std::string stderr_text = testutil::ReadFile(err);
    const std::string line = "ERROR: the device signing key at " + key_path +
                             " cannot be used, so EVERY audit row this run is written UNSIGNED and carries no tamper "
                             "evidence: ";
    ASSERT_THAT(stderr_text, HasSubstr(line));
    const std::string reason = stderr_text.substr(stderr_text.find(line) + line.size());
    EXPECT_THAT(reason.substr(0, reason.find('\n')), HasSubstr(c.error));
    EXPECT_THAT(reason.substr(0, reason.find('\n')), HasSubstr(key_path));
    EXPECT_THAT(testutil::ReadFile(log), HasSubstr("EVERY audit row this run will be UNSIGNED"));
    EXPECT_THAT(stderr_text, Not(HasSubstr("generating a NEW signing identity")));

    // The file is left as it was: no new identity is made over it.
    struct stat after {};
    ASSERT_EQ(::lstat(key_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);

    // The signer state the health record reports for such a store.
    auto db = daemon::OpenDaemonAuditDB(data, nullptr, "");
    ASSERT_TRUE(db) << db.error().Text();
    auto [state, detail] = (*db)->SignerState();
    EXPECT_EQ(state, "failed");
    EXPECT_THAT(detail, HasSubstr(c.error));
    EXPECT_THAT(detail, HasSubstr(key_path));
    EXPECT_NE(crypto::SigningKeyStateAtRest(data).state, "encrypted");
    (void)(*db)->Close();
  }
}

}  // namespace
}  // namespace tovra::cmd
