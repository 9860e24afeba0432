#include "internal/daemon/cloud_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;

TEST(CloudLink, PublicResolversFromTheEnvironment) {
  testutil::TempEnv env;
  env.UnsetEnv("TOVRA_PUBLIC_RESOLVERS");
  EXPECT_EQ(PublicResolversFromEnv(), cloud::DefaultPublicResolvers());
  env.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
  EXPECT_TRUE(PublicResolversFromEnv().empty());
  env.SetEnv("TOVRA_PUBLIC_RESOLVERS", " 127.0.0.1:5353 ,,[::1]:53");
  EXPECT_EQ(PublicResolversFromEnv(), (std::vector<std::string>{"127.0.0.1:5353", "[::1]:53"}));
}

TEST(CloudLink, IngestRefusalAddressAndDeviceKey) {
  testutil::TempEnv env;
  env.SetEnv("TOVRA_PUBLIC_RESOLVERS", "");
  auto capture = std::make_shared<log::CaptureWriter>();
  log::SetWriter(capture);
  cloud::DaemonConfig cfg;
  cfg.api_url = "https://127.0.0.1:9";
  cfg.ingest_url = "https://ingest.tovra.io";
  cfg.token = "t";
  CloudLink link = BuildCloudLink(cfg, "10.0.0.5");
  ASSERT_TRUE(link.client);
  EXPECT_FALSE(link.ingest_ok);
  EXPECT_EQ(link.client->IngestURL(), "");
  EXPECT_EQ(link.client->IPAddress(), "10.0.0.5");
  EXPECT_EQ(link.client->Token(), "t");

  crypto::KeyPair broken{"pub", crypto::Secret(std::string("not pem"))};
  InstallDeviceKey(*link.client, broken, /*minted=*/true);
  EXPECT_EQ(link.client->SigningPubkey(), "");
  std::string all;
  for (const auto& w : capture->Writes()) all += w;
  log::SetWriter(nullptr);
  EXPECT_THAT(all, HasSubstr("ingest endpoint rejected, falling back to the API endpoint: ingest endpoint "
                             "\"https://ingest.tovra.io\" needs verification mode bundled-roots"));
  EXPECT_THAT(all, HasSubstr("minted device key rejected, registering without signing_pubkey (config-token lane "
                             "only; the config token remains fully valid): "));
}

}  // namespace
}  // namespace tovra::daemon
