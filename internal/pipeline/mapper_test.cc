#include "internal/pipeline/mapper.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::pipeline {
namespace {

TEST(DefaultMapperConfig, EnvironmentOrDefaults) {
  struct Case {
    const char* org;  // nullptr: unset
    const char* env;
    std::string want_org;
    std::string want_env;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, "00000000-0000-0000-0000-000000000001", "development"},
      {"", "", "00000000-0000-0000-0000-000000000001", "development"},
      {"org-7", "staging", "org-7", "staging"},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    if (c.org) env.SetEnv("TOVRA_ORG_ID", c.org); else env.UnsetEnv("TOVRA_ORG_ID");
    if (c.env) env.SetEnv("TOVRA_ENVIRONMENT", c.env); else env.UnsetEnv("TOVRA_ENVIRONMENT");
    const MapperConfig cfg = DefaultMapperConfig();
    EXPECT_EQ(cfg.org_id, c.want_org);
    EXPECT_EQ(cfg.environment, c.want_env);
  }
}

TEST(DefaultMapperConfig, ReadsTheEnvironmentOnEveryCall) {
  testutil::TempEnv env;
  env.SetEnv("TOVRA_ORG_ID", "first");
  EXPECT_EQ(DefaultMapperConfig().org_id, "first");
  env.SetEnv("TOVRA_ORG_ID", "second");
  EXPECT_EQ(DefaultMapperConfig().org_id, "second");
}

TEST(NewTovraEvent, SchemaTwoAndNowAllElseEmpty) {
  const auto before = cloud::EventTime::Now();
  cloud::TovraEvent e = NewTovraEvent();
  const auto after = cloud::EventTime::Now();
  EXPECT_EQ(e.schema_version, 2);
  EXPECT_GE(e.timestamp.unix_seconds, before.unix_seconds);
  EXPECT_LE(e.timestamp.unix_seconds, after.unix_seconds);
  EXPECT_EQ(e.timestamp.utc_offset_seconds, 0);
  cloud::TovraEvent rest = e;
  rest.schema_version = 0;
  rest.timestamp = {};
  EXPECT_EQ(rest, cloud::TovraEvent{});
}

}  // namespace
}  // namespace tovra::pipeline
