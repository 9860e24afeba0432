#include "internal/doctor/coexist.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::doctor {
namespace {

class TenantBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TOVRA_LOCAL_MODE", "TOVRA_DEPLOY_TOKEN", "TOVRA_TOKEN"}) env_.UnsetEnv(v);
  }
  DoctorCheck Load(const std::string& yaml) {
    testutil::WriteFile(path_, yaml);
    return TenantBindingFrom(cloud::LoadDaemonConfig(path_), path_);
  }
  testutil::TempEnv env_;
  std::string path_ = env_.Path("config/config.yaml").string();
};

TEST_F(TenantBinding, Cases) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string local_mode_env;  // empty: unset
    std::string token_env;       // empty: unset
    Severity sev;
    std::string value;
    std::string message_part;
  };
  const Case cases[] = {
      {"file token", "token: tok-file\n", "", "", Severity::kOK, "bound:config file", "tenant bound via config file"},
      {"env token wins", "token: tok-file\n", "", "tok-env", Severity::kOK, "bound:environment variable",
       "tenant bound via environment variable"},
      {"local mode yes", "token: tok-file\n", "yes", "", Severity::kWarn, "local-mode",
       "regardless of its token \u2014 a deploy token IS present and is being ignored"},
      {"local mode in file", "local_mode: true\n", "", "", Severity::kWarn, "local-mode",
       "LOCAL MODE is set, so cloud sync is disabled"},
      {"local mode other case", "token: tok-file\n", "Yes", "", Severity::kOK, "bound:config file", ""},
      {"nothing", "", "", "", Severity::kWarn, "unbound", "no deploy token from any source"},
      {"parse error", "token: [unclosed\n", "", "", Severity::kCrit, "unreadable",
       "daemon config at " + path_ + " could not be loaded: "},
  };
  for (const auto& c : cases) {
    if (c.local_mode_env.empty()) {
      env_.UnsetEnv("TOVRA_LOCAL_MODE");
    } else {
      env_.SetEnv("TOVRA_LOCAL_MODE", c.local_mode_env);
    }
    if (c.token_env.empty()) {
      env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    } else {
      env_.SetEnv("TOVRA_DEPLOY_TOKEN", c.token_env);
    }
    const DoctorCheck got = Load(c.yaml);
    EXPECT_EQ(got.sev, c.sev) << c.name << ": " << got.message;
    EXPECT_EQ(got.value, c.value) << c.name << ": " << got.message;
    EXPECT_NE(got.message.find(c.message_part), std::string::npos) << c.name << ": " << got.message;
  }
}

TEST_F(TenantBinding, PermissionFailureIsAWarning) {
  const DoctorCheck got = TenantBindingFrom(Fail(Error::FromErrno(EACCES, "open " + path_)), path_);
  EXPECT_EQ(got.sev, Severity::kWarn);
  EXPECT_EQ(got.value, "unreadable-without-sudo");
  EXPECT_EQ(got.remedy, "sudo tovra doctor");
}

TEST(UpstreamEgress, RedactedProxyAndTheDaemonsOwnPortSkipped) {
  testutil::TempEnv env;
  for (const char* v : {"TOVRA_UPSTREAM_PROXY", "https_proxy", "HTTPS_PROXY", "NO_PROXY", "no_proxy"}) env.UnsetEnv(v);
  env.SetEnv("HTTPS_PROXY", "http://alice:s3cret@10.1.2.3:3128");
  DoctorCheck got = CheckUpstreamEgressReachable();
  EXPECT_EQ(got.sev, Severity::kOK);
  EXPECT_EQ(got.message, "upstream traffic chains through the env proxy");
  EXPECT_EQ(got.value.find("s3cret"), std::string::npos) << got.value;
  EXPECT_NE(got.value.find("REDACTED"), std::string::npos) << got.value;
  env.SetEnv("HTTPS_PROXY", "http://127.0.0.1:9090");
  got = CheckUpstreamEgressReachable();
  EXPECT_EQ(got.value, "direct");
}

TEST(TokenSource, Labels) {
  EXPECT_EQ(TokenSourceLabel("env"), "environment variable");
  EXPECT_EQ(TokenSourceLabel("file"), "config file");
  EXPECT_EQ(TokenSourceLabel("managed_pref"), "MDM managed preferences");
  EXPECT_EQ(TokenSourceLabel(""), "unknown source");
}

}  // namespace
}  // namespace tovra::doctor
