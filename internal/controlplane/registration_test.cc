// Registration: the persisted identity, the first attempt, the retry
// schedule with the platform's refusal, and the token and org adoption.
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/controlplane/registration.h"
#include "internal/crypto/device_key.h"
#include "internal/fakecloud/control_plane.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"

namespace tovra::controlplane {
namespace {

using namespace std::chrono_literals;

class FakeRegistrar : public Registrar {
 public:
  std::deque<Result<cloud::RegisterResult>> answers;
  int calls = 0;
  std::string cloud_id, org, token;
  Result<cloud::RegisterResult> Register(std::string_view) override {
    ++calls;
    Result<cloud::RegisterResult> r = answers.empty() ? Result<cloud::RegisterResult>(Fail(Error("no answer")))
                                                      : answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (r) cloud_id = r->machine_id;
    return r;
  }
  std::string CloudUUID() const override { return cloud_id; }
  void SetCloudUUID(std::string id) override { cloud_id = std::move(id); }
  void SetOrgID(std::string o) override { org = std::move(o); }
  void SetToken(std::string t) override { token = std::move(t); }
  std::string APIURL() const override { return "http://127.0.0.1:1"; }
};

cloud::RegisterResult Ok(std::string token = "") { return {"cloud-1", "org-1", std::move(token)}; }

struct Rig {
  testutil::TempEnv env;
  std::string data = env.Path("data").string();
  clock::Fake clk{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};  // r = 0
  FakeRegistrar reg;
  std::vector<std::chrono::nanoseconds> sleeps;
  int stop_after = 1 << 30;
  std::vector<std::string> persisted;
  bool persist_fails = false;

  RegistrationOptions Options() {
    RegistrationOptions o;
    o.version = "1.0";
    o.data_dir = data;
    o.config_path = env.Path("config.yaml").string();
    o.token_source = "file";
    o.clock = &clk;
    o.sleep = [this](std::stop_token, std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      return static_cast<int>(sleeps.size()) < stop_after;
    };
    o.persist_token = [this](const std::string& path, std::string_view token, std::string_view) -> Status {
      if (persist_fails) return Fail(Error("read-only"));
      persisted.push_back(path + "=" + std::string(token));
      return {};
    };
    return o;
  }
};

TEST(Registration, PersistedMachineIDMeansNoRegistration) {
  Rig rig;
  testutil::WriteFile(rig.env.Path("data/machine.id"), "  cloud-9\n");
  testutil::WriteFile(rig.env.Path("data/org.id"), "org-9\n");
  RegistrationService svc(rig.reg, rig.Options());
  EXPECT_EQ(rig.reg.calls, 0);
  EXPECT_TRUE(svc.Ready().Raised());
  EXPECT_EQ(svc.CloudUUID(), "cloud-9");
  EXPECT_EQ(rig.reg.cloud_id, "cloud-9");
  EXPECT_EQ(rig.reg.org, "org-9");
  svc.Start();
  svc.Stop();
  EXPECT_TRUE(rig.sleeps.empty());
}

TEST(Registration, BlankMachineIDRegistersAndPersistsAtomically) {
  Rig rig;
  testutil::WriteFile(rig.env.Path("data/machine.id"), " \n\t");
  rig.reg.answers = {Ok("svc-1")};
  RegistrationService svc(rig.reg, rig.Options());
  EXPECT_EQ(rig.reg.calls, 1);
  EXPECT_TRUE(svc.Ready().Raised());
  EXPECT_EQ(testutil::ReadFile(rig.env.Path("data/machine.id")), "cloud-1");
  struct stat st {};
  ASSERT_EQ(stat(rig.env.Path("data/machine.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadFile(rig.env.Path("data/org.id")), "org-1");
  EXPECT_EQ(rig.reg.org, "org-1");
  EXPECT_EQ(rig.reg.token, "svc-1");
  EXPECT_THAT(rig.persisted, ::testing::ElementsAre(rig.env.Path("config.yaml").string() + "=svc-1"));
  EXPECT_EQ(svc.TokenPersistError(), "");
  EXPECT_FALSE(svc.BootstrapExchanged());  // a token from the file is no bootstrap token
  for (const auto& e : std::filesystem::directory_iterator(rig.env.Path("data"))) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST(Registration, ServiceTokenNotPersistedIsReported) {
  Rig rig;
  rig.persist_fails = true;
  rig.reg.answers = {Ok("svc-1")};
  RegistrationService svc(rig.reg, rig.Options());
  EXPECT_EQ(rig.reg.token, "svc-1");  // in memory all the same
  EXPECT_EQ(svc.TokenPersistError(),
            "service token not persisted to " + rig.env.Path("config.yaml").string() + ": read-only");
}

TEST(Registration, RefusedThenNetworkErrorThenRefused) {
  Rig rig;
  const Error refused = cloud::MakeTenantPinMismatchError("org-a", "org-b");
  const Error network = Error("register request failed: connection refused");
  rig.reg.answers = {Fail(refused), Fail(network), Fail(refused), Fail(refused)};
  rig.stop_after = 4;
  RegistrationService svc(rig.reg, rig.Options());
  RegistrationState s = svc.State();
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.refusal, "tenant_pin_mismatch");
  EXPECT_EQ(s.retry_every, 1h);
  EXPECT_EQ(s.last_status, 409);
  svc.Start();
  svc.Stop();
  // 1 h after the refusal, 60 s after the network error (twice the hour, cut
  // to the minute), 1 h again after the
  // second refusal and after the third; each times the jitter factor 0.8.
  ASSERT_EQ(rig.sleeps.size(), 4u);
  EXPECT_EQ(rig.sleeps[0], 48min);
  EXPECT_EQ(rig.sleeps[1], 48s);
  EXPECT_EQ(rig.sleeps[2], 48min);
  EXPECT_EQ(rig.sleeps[3], 48min);
  EXPECT_EQ(svc.State().attempts, 4);
  EXPECT_FALSE(svc.Ready().Raised());
}

TEST(Registration, OrdinaryFailuresBackOffToAMinuteThenSucceed) {
  Rig rig;
  rig.reg.answers = {Fail(Error("e1")), Fail(Error("e2")), Fail(Error("e3")), Fail(Error("e4")),
                     Fail(Error("e5")), Fail(Error("e6")), Ok()};
  RegistrationService svc(rig.reg, rig.Options());
  svc.Start();
  for (int i = 0; i < 200 && !svc.Ready().Raised(); ++i) std::this_thread::sleep_for(5ms);
  svc.Stop();
  EXPECT_TRUE(svc.Ready().Raised());
  std::vector<std::chrono::nanoseconds> want = {4s, 8s, 16s, 32s, 48s, 48s};
  EXPECT_EQ(rig.sleeps, want);
  EXPECT_EQ(svc.State().attempts, 7);
  EXPECT_FALSE(svc.State().last_error.has_value());
}

TEST(Registration, AgainstTheFakeSendsTheSigningKeyOnceAcrossARestart) {
  testutil::TempEnv env;
  fakecloud::ControlPlane cp;
  fakecloud::ServerOptions so;
  so.tls = false;
  so.handler = cp.handler();
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  auto key = crypto::GenerateKeyPair();
  cloud::ClientOptions co;
  co.env = [](std::string_view) { return std::string(); };
  co.resolver.public_resolvers = {};
  co.resolver.cache_dir = env.Path("dns").string();
  RegistrationOptions ro;
  ro.data_dir = env.Path("data").string();
  ro.config_path = env.Path("config.yaml").string();
  ro.persist_token = [](const std::string&, std::string_view, std::string_view) -> Status { return {}; };
  for (int run = 0; run < 2; ++run) {
    cloud::Client client((*srv)->Origin(), "deploy", "m", co);
    ASSERT_TRUE(client.SetDeviceKey(*key));
    ClientPorts ports(client);
    RegistrationService svc(ports, ro);
    EXPECT_TRUE(svc.Ready().Raised());
    EXPECT_EQ(client.CloudUUID(), fakecloud::ControlPlaneOptions{}.machine_id);
    EXPECT_EQ(client.OrgID(), fakecloud::ControlPlaneOptions{}.org_id);
  }
  EXPECT_EQ(cp.registrations(), 1);
  EXPECT_EQ(cp.registered_pubkey(), key->public_key);
}

}  // namespace
}  // namespace tovra::controlplane
