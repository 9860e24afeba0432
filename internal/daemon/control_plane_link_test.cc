// The control-plane wiring of the hub: what exists outside local mode, and
// the boot resume that hands a promoted key to the hub and the client before
// the audit signer is made.
#include <gtest/gtest.h>

#include "internal/cloud/rotation_state.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/rotation_files.h"
#include "internal/daemon/control_plane_link.h"
#include "internal/daemon/daemon_build.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

constexpr const char* kPass = "wiring-test-passphrase";

std::shared_ptr<cloud::Client> LoopbackClient(const testutil::TempEnv& env) {
  cloud::ClientOptions o;
  o.env = [](std::string_view) { return std::string(); };
  o.resolver.public_resolvers = {};
  o.resolver.cache_dir = env.Path("dns").string();
  return std::make_shared<cloud::Client>("http://127.0.0.1:1", "deploy", "m", o);
}

TEST(ControlPlaneWiring, BootResumeLoadsThePromotedKeyEverywhere) {
  testutil::TempEnv env;
  env.SetEnv("TOVRA_PASSPHRASE", kPass);
  env.UnsetEnv("TOVRA_LOCAL_MODE");
  DaemonBuild b;
  b.data_dir = env.Path("data").string();
  auto old_pair = crypto::GenerateKeyPair();
  auto next = crypto::GenerateKeyPair();
  ASSERT_TRUE(crypto::SaveKeyPair(b.data_dir, old_pair->public_key, old_pair->private_key.view(), kPass));
  ASSERT_TRUE(crypto::SaveNextKeyPair(b.data_dir, next->public_key, next->private_key.view(), kPass));
  cloud::RotationState s;
  s.phase = std::string(cloud::kPhasePendingCommit);
  s.handoff_appended = true;
  s.registered_pubkey = next->public_key;
  s.old_pubkey = old_pair->public_key;
  ASSERT_TRUE(cloud::SaveRotationState(b.data_dir, s));

  DaemonParts parts;
  parts.cloud_client = LoopbackClient(env);
  parts.device_key = std::make_shared<const crypto::KeyPair>(crypto::KeyPair{old_pair->public_key, old_pair->private_key});
  ASSERT_TRUE(parts.cloud_client->SetDeviceKey(*parts.device_key));
  ResumeInterruptedPromote(parts, b);
  ASSERT_TRUE(parts.device_key);
  EXPECT_EQ(parts.device_key->public_key, next->public_key);
  EXPECT_EQ(parts.cloud_client->SigningPubkey(), next->public_key);
  EXPECT_FALSE(crypto::HasNextKey(b.data_dir).staged);

  // Nothing to finish: the hub's key stays as it is.
  auto before = parts.device_key;
  ResumeInterruptedPromote(parts, b);
  EXPECT_EQ(parts.device_key, before);
}

TEST(ControlPlaneWiring, LocalModeBuildsNoControlPlane) {
  testutil::TempEnv env;
  env.SetEnv("TOVRA_LOCAL_MODE", "1");
  DaemonBuild b;
  b.data_dir = env.Path("data").string();
  DaemonParts parts;
  parts.cloud_client = LoopbackClient(env);
  WireRegistration(parts, b, "", "1.0");
  WireDeviceKeyRotation(parts, b);
  WireHeartbeat(parts, b, "1.0", std::chrono::system_clock::now());
  EXPECT_FALSE(parts.control_plane);
  EXPECT_FALSE(parts.registration);
  EXPECT_FALSE(parts.heartbeat);
  EXPECT_FALSE(parts.device_key_rotation);
}

TEST(ControlPlaneWiring, RegistrationAndHeartbeatWithoutASigningKey) {
  testutil::TempEnv env;
  env.UnsetEnv("TOVRA_LOCAL_MODE");
  DaemonBuild b;
  b.data_dir = env.Path("data").string();
  testutil::WriteFile(env.Path("data/machine.id"), "cloud-1");
  DaemonParts parts;
  parts.cloud_client = LoopbackClient(env);
  WireRegistration(parts, b, "", "1.0");
  WireDeviceKeyRotation(parts, b);
  WireHeartbeat(parts, b, "1.0", std::chrono::system_clock::now());
  ASSERT_TRUE(parts.control_plane);
  EXPECT_TRUE(parts.registration);
  EXPECT_FALSE(parts.token_refresh);  // no signing key on the client
  EXPECT_FALSE(parts.device_key_rotation);
  EXPECT_TRUE(parts.heartbeat);
  EXPECT_TRUE(parts.control_plane->registration_probe().registered);
  EXPECT_EQ(parts.control_plane->token_persist_probe(), "");
  EXPECT_FALSE(parts.control_plane->device_key_probe);
}

}  // namespace
}  // namespace tovra::daemon
