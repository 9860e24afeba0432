#include "internal/pac/pac.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::pac {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(GeneratePAC, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> domains;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "function FindProxyForURL(url, host) {\n\n  return \"DIRECT\";\n}\n"},
      {"patterns only", {"*.a.com"},
       "function FindProxyForURL(url, host) {\n  // Wildcard match domains\n  if (shExpMatch(host, \"*.a.com\")) return "
       "\"PROXY 127.0.0.1:9090; DIRECT\";\n\n  return \"DIRECT\";\n}\n"},
      {"both, escaped", {"a.com", "b\"\\.com", "*.c.com"},
       "function FindProxyForURL(url, host) {\n  // Exact match domains\n  if (host == \"a.com\") return \"PROXY "
       "127.0.0.1:9090; DIRECT\";\n  if (host == \"b\\\"\\\\.com\") return \"PROXY 127.0.0.1:9090; DIRECT\";\n\n  // "
       "Wildcard match domains\n  if (shExpMatch(host, \"*.c.com\")) return \"PROXY 127.0.0.1:9090; DIRECT\";\n\n  "
       "return \"DIRECT\";\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(GeneratePAC(9090, c.domains), c.want) << c.name;
}

TEST(BuiltinDomains, TwentySixHostsAndFivePatterns) {
  const auto& d = BuiltinDomains();
  ASSERT_EQ(d.size(), 31u);
  EXPECT_EQ(std::count_if(d.begin(), d.end(), [](const std::string& s) { return s.find('*') != std::string::npos; }), 5);
  EXPECT_EQ(d.front(), "api.anthropic.com");
  EXPECT_EQ(MergeDomains(d, {}).size(), 31u);  // no repeats
}

TEST(MergeDomains, FirstSpellingKept) {
  EXPECT_THAT(MergeDomains({"Alpha"}, {"alpha", "beta", "BETA"}), ElementsAre("Alpha", "beta"));
}

TEST(CustomDomains, SaveLoadAndFailures) {
  testutil::TempEnv env;
  const std::string dir = env.Path("data").string();
  auto none = LoadCustomDomains(dir);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  ASSERT_TRUE(SaveCustomDomains(dir, {"x.dev", "y.dev"}));
  EXPECT_EQ(testutil::ReadFile(env.Path("data/ai-providers.json")), "{\n  \"domains\": [\n    \"x.dev\",\n    \"y.dev\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(env.Path("data/ai-providers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(*LoadCustomDomains(dir), ElementsAre("x.dev", "y.dev"));
  testutil::WriteFile(env.Path("data/ai-providers.json"), "");
  auto bad = LoadCustomDomains(dir);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("parse custom domains " + dir + "/ai-providers.json: "));
  testutil::WriteFile(env.Path("data/ai-providers.json"), "{}");
  EXPECT_THAT(*LoadCustomDomains(dir), IsEmpty());
}

TEST(WritePACFile, AtomicWithItsMode) {
  testutil::TempEnv env;
  const std::string path = env.Path("data/sub/proxy.pac").string();
  auto n = WritePACFile(path, 9090, {"a.com", "*.b.com"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(testutil::ReadFile(path), GeneratePAC(9090, {"a.com", "*.b.com"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  testutil::WriteFile(env.Path("file"), "x");
  EXPECT_THAT(WritePACFile(env.Path("file/proxy.pac").string(), 9090, {}).error().Text(),
              HasSubstr("create directory for PAC file: "));
}

}  // namespace
}  // namespace tovra::pac
