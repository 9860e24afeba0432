#include "internal/cloud/resolver.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::vector<std::string> log;
};

ResolverOptions Opts(const testutil::TempEnv& env, clock::Clock* clk, Calls* calls,
                     std::map<std::string, std::vector<std::string>> system,
                     std::map<std::string, std::vector<std::string>> publics) {
  ResolverOptions o;
  o.cache_dir = env.root().string();
  o.public_resolvers = {"192.0.2.1:53", "192.0.2.2:53"};
  o.clock = clk;
  o.system = [calls, system](std::string_view host, std::chrono::milliseconds, std::stop_token)
      -> Result<std::vector<std::string>> {
    calls->log.push_back("system " + std::string(host));
    auto it = system.find(std::string(host));
    if (it == system.end()) return Fail(Error("no such host"));
    return it->second;
  };
  o.server = [calls, publics](std::string_view server, std::string_view host, std::chrono::milliseconds,
                              std::stop_token) -> Result<std::vector<std::string>> {
    calls->log.push_back(std::string(server) + " " + std::string(host));
    auto it = publics.find(std::string(server));
    if (it == publics.end()) return Fail(Error("i/o timeout"));
    return it->second;
  };
  return o;
}

TEST(ResilientResolver, OrderSourcesAndSaveAfterAPublicAnswer) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::from_time_t(1700000000));
  Calls calls;
  ResilientResolver r(Opts(env, &clk, &calls, {{"sys.example", {"10.0.0.1"}}}, {{"192.0.2.2:53", {"10.0.0.2", "::1"}}}));
  auto sys = r.Resolve("sys.example");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->source, "system");
  auto pub = r.Resolve("pub.example");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->source, "public:192.0.2.2:53");
  EXPECT_EQ(pub->addrs, (std::vector<std::string>{"10.0.0.2", "::1"}));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"system sys.example", "system pub.example", "192.0.2.1:53 pub.example",
                                                 "192.0.2.2:53 pub.example"}));
  // A literal never reaches a resolver.
  calls.log.clear();
  EXPECT_EQ(r.Resolve("127.0.0.1")->source, "literal");
  EXPECT_EQ(r.Resolve("::1")->source, "literal");
  EXPECT_TRUE(calls.log.empty());

  const auto path = env.Path("dns-cache.json");
  EXPECT_FALSE(std::filesystem::exists(path));
  r.Connected("pub.example", *pub);  // a public answer is saved at once
  ASSERT_TRUE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n  \"pub.example\": {\n    \"ips\": [\n      \"10.0.0.2\",\n      \"::1\"\n    ],\n    \"last_success\": "
            "\"2023-11-14T22:13:20Z\"\n  },\n  \"sys.example\": {\n    \"ips\": [\n      \"10.0.0.1\"\n    ],\n    "
            "\"last_success\": \"2023-11-14T22:13:20Z\"\n  }\n}");

  // Nothing answers: the cache does; then nothing at all.
  Calls calls2;
  ResilientResolver cold(Opts(env, &clk, &calls2, {}, {}));
  auto cached = cold.Resolve("pub.example");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->source, "cache");
  const std::string before = testutil::ReadFile(path);
  cold.Connected("pub.example", *cached);  // a cache hit marks nothing
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_EQ(cold.Resolve("none.example").error().Text(), "resolve none.example: system, public, and cache all failed");
}

TEST(ResilientResolver, CacheAgeAtLoad) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::from_time_t(1700000000) + 30 * 24h);
  testutil::WriteFile(env.Path("dns-cache.json"),
                      R"({"d29.example":{"ips":["10.0.0.29"],"last_success":"2023-11-15T22:13:20Z"},)"
                      R"("d30.example":{"ips":["10.0.0.30"],"last_success":"2023-11-14T22:13:20Z"}})");
  Calls calls;
  ResilientResolver r(Opts(env, &clk, &calls, {}, {}));
  EXPECT_EQ(r.Resolve("d29.example")->source, "cache");
  EXPECT_FALSE(r.Resolve("d30.example"));
  EXPECT_EQ(r.CacheSnapshot().count("d30.example"), 0u);
}

TEST(ResilientResolver, BadFilesAndTheFolderRule) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::from_time_t(1700000000));
  Calls calls;
  // Not JSON: loads nothing, and the next save replaces it whole.
  testutil::WriteFile(env.Path("dns-cache.json"), "{not json");
  {
    ResilientResolver r(Opts(env, &clk, &calls, {{"a.example", {"10.0.0.1"}}}, {}));
    EXPECT_TRUE(r.CacheSnapshot().empty());
    ASSERT_TRUE(r.Resolve("a.example"));
    r.SaveCache();
    EXPECT_NE(testutil::ReadFile(env.Path("dns-cache.json")).find("a.example"), std::string::npos);
  }
  // A link in place of the file is not followed.
  testutil::WriteFile(env.Path("elsewhere.json"), R"({"l.example":{"ips":["10.9.9.9"],"last_success":"2023-11-14T22:13:20Z"}})");
  std::filesystem::remove(env.Path("dns-cache.json"));
  std::filesystem::create_symlink(env.Path("elsewhere.json"), env.Path("dns-cache.json"));
  {
    ResilientResolver r(Opts(env, &clk, &calls, {}, {}));
    EXPECT_TRUE(r.CacheSnapshot().empty());
  }
  // A missing folder is never created: the cache stays in memory.
  ResolverOptions o = Opts(env, &clk, &calls, {{"a.example", {"10.0.0.1"}}}, {});
  o.cache_dir = env.Path("absent/tovra").string();
  ResilientResolver r(o);
  ASSERT_TRUE(r.Resolve("a.example"));
  r.SaveCache();
  EXPECT_FALSE(std::filesystem::exists(env.Path("absent")));
}

TEST(ResilientResolver, BoundedHostsAndAddresses) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::from_time_t(1700000000));
  Calls calls;
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("10.1.0." + std::to_string(i));
  ResilientResolver r(Opts(env, &clk, &calls, {}, {}));
  r.UpdateCache("first.example", many);
  EXPECT_EQ(r.CacheSnapshot()["first.example"].ips.size(), kMaxCachedAddrs);
  for (std::size_t i = 0; i < kMaxCachedHosts; ++i) {
    clk.Advance(1s);
    r.UpdateCache("h" + std::to_string(i) + ".example", {"10.2.0.1"});
  }
  auto snap = r.CacheSnapshot();
  EXPECT_EQ(snap.size(), kMaxCachedHosts);
  EXPECT_EQ(snap.count("first.example"), 0u);  // the oldest success went
  EXPECT_EQ(snap.count("h255.example"), 1u);
}

TEST(ResilientResolver, PersisterSavesWhenTheContextEnds) {
  testutil::TempEnv env;
  clock::Fake clk(std::chrono::system_clock::from_time_t(1700000000));
  Calls calls;
  ResilientResolver r(Opts(env, &clk, &calls, {{"a.example", {"10.0.0.1"}}}, {}));
  task::Context ctx = task::WithCancel(task::Background());
  r.StartCachePersister(ctx);
  ASSERT_TRUE(r.Resolve("a.example"));  // a system answer waits for the save
  EXPECT_FALSE(std::filesystem::exists(env.Path("dns-cache.json")));
  ctx.Cancel();
  for (int i = 0; i < 200 && !std::filesystem::exists(env.Path("dns-cache.json")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(env.Path("dns-cache.json")));
}

TEST(DNSServerLookup, AnswersFromOneLoopbackServerAndIgnoresForgeries) {
  auto dns = fakecloud::DNSResponder::Start({{"api.example.test", {"10.20.30.40", "fd00::7"}}}, /*decoys=*/true);
  ASSERT_TRUE(dns);
  auto got = DNSServerLookup((*dns)->Address(), "api.example.test", 3000ms, {});
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> sorted = *got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.20.30.40", "fd00::7"}));
  EXPECT_GE((*dns)->Queries(), 1u);
  EXPECT_FALSE(DNSServerLookup((*dns)->Address(), "unknown.example.test", 3000ms, {}));
}

}  // namespace
}  // namespace tovra::cloud
