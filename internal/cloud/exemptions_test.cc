#include "internal/cloud/exemptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

std::chrono::system_clock::time_point At(const char* text) { return *textfmt::ParseRFC3339(text); }

textfmt::UnixTime UnixAt(const char* text) { return *textfmt::ParseRFC3339Unix(text); }

Exemption Granted(std::string id, std::string pattern, std::vector<std::string> rules,
                  const char* expires = "2030-01-01T00:00:00Z") {
  Exemption e;
  e.id = std::move(id);
  e.repo_pattern = std::move(pattern);
  e.status = "granted";
  e.relax_rules = std::move(rules);
  e.expires_at = UnixAt(expires);
  return e;
}

TEST(Exemption, ActiveNeedsGrantAndFutureExpiry) {
  const auto now = At("2029-06-01T00:00:00Z");
  Exemption e = Granted("x", "*", {"*"});
  EXPECT_TRUE(e.Active(now));
  e.status = "Granted";
  EXPECT_FALSE(e.Active(now));
  e.status = "granted";
  e.expires_at = {kZeroTimeUnixSeconds, 0};
  EXPECT_FALSE(e.HasExpiry());
  EXPECT_FALSE(e.Active(now));
  e.expires_at = UnixAt("2029-06-01T00:00:00Z");
  EXPECT_FALSE(e.Active(now));  // expiry equal to now
  EXPECT_TRUE(e.Active(now - std::chrono::nanoseconds(1)));
}

TEST(Exemption, ExpiryFollowsTheClock) {
  clock::Fake fake(At("2029-12-31T23:59:58Z"));
  ExemptionSet set({Granted("e1", "github.com/acme/*", {"no-push"})}, fake);
  ASSERT_TRUE(set.Lookup("github.com/acme/api", "no-push"));
  EXPECT_EQ(set.PolicyScope("github.com/acme/api"), "repo_exemption:e1");
  EXPECT_EQ(set.ActiveCount(fake.Now().wall), 1);
  fake.Advance(seconds(2));  // exactly at the expiry
  EXPECT_FALSE(set.Lookup("github.com/acme/api", "no-push"));
  EXPECT_EQ(set.PolicyScope("github.com/acme/api"), "org");
  EXPECT_EQ(set.ActiveCount(fake.Now().wall), 0);
}

TEST(Exemption, MatchesRepo) {
  struct Case {
    std::string pattern;
    std::string repo;
    bool want;
  };
  const std::vector<Case> cases{
      {"github.com/acme/*", "github.com/acme/api", true},
      {"github.com/acme/*", "GitHub.com/ACME/api", true},
      {"github.com/acme/*", "github.com/acme/", true},
      {"github.com/acme/*", "github.com/acme", false},
      {"  GitHub.com/Acme/API ", "github.com/acme/api", true},
      {"github.com/acme/api", "github.com/acme/api2", false},
      {"*", "anything", true},
      {"*", "", false},
      {"*", "   ", false},
      {"", "github.com/acme/api", false},
      {"*/api", "github.com/acme/api", false},
      {"*/api", "*/api", true},
      {"git*hub", "github", false},
  };
  for (const auto& c : cases) {
    Exemption e = Granted("x", c.pattern, {"*"});
    EXPECT_EQ(e.MatchesRepo(c.repo), c.want) << c.pattern << " / " << c.repo;
  }
}

TEST(Exemption, Relaxes) {
  clock::Fake fake(At("2029-01-01T00:00:00Z"));
  struct Case {
    std::vector<std::string> relax;
    std::string rule;
    bool want;
  };
  const std::vector<Case> cases{
      {{"*"}, "no-push", true},
      {{"*"}, "destructive-command", false},
      {{"*"}, "Credential-Read:ssh", false},
      {{"*"}, "credential-reader", true},
      {{" * "}, "no-push", false},
      {{" * "}, "*", true},
      {{"  No-Push "}, "no-push", true},
      {{"no-push"}, " NO-PUSH ", true},
      {{"no-push"}, "no-pull", false},
      {{"*"}, "   ", false},
      {{"secret-exfiltration"}, "secret-exfiltration", false},
      {{}, "no-push", false},
  };
  for (const auto& c : cases) {
    Exemption e = Granted("x", "*", c.relax);
    EXPECT_EQ(e.Relaxes(c.rule, fake), c.want) << c.rule;
  }
}

TEST(ExemptionSet, FirstInListOrder) {
  clock::Fake fake(At("2029-01-01T00:00:00Z"));
  Exemption inactive = Granted("e0", "*", {"*"});
  inactive.status = "requested";
  ExemptionSet set(
      {inactive, Granted("e1", "repo/a*", {"rule-one"}), Granted("e2", "repo/*", {"rule-two", "rule-one"})}, fake);
  EXPECT_EQ(set.PolicyScope("repo/abc"), "repo_exemption:e1");
  EXPECT_EQ(set.PolicyScope("repo/xyz"), "repo_exemption:e2");
  EXPECT_EQ(set.PolicyScope("other"), "org");
  EXPECT_EQ(set.Lookup("repo/abc", "rule-one")->id, "e1");
  EXPECT_EQ(set.Lookup("repo/abc", "rule-two")->id, "e2");
  EXPECT_FALSE(set.Lookup("repo/abc", "rule-three"));
  EXPECT_EQ(set.ActiveCount(fake.Now().wall), 2);
  EXPECT_EQ(set.All().size(), 3u);
}

TEST(ExemptionSet, FloorRulesAreNeverRelaxed) {
  clock::Fake fake(At("2029-01-01T00:00:00Z"));
  ExemptionSet set({Granted("e1", "*", {"*", "remote-execution"})}, fake);
  EXPECT_FALSE(set.Lookup("repo", "remote-execution"));
  EXPECT_FALSE(set.Lookup("repo", "remote-execution/curl-pipe"));
  EXPECT_TRUE(set.Lookup("repo", "remote-executionx"));
}

TEST(ExemptionSet, AbsentSetRelaxesNothing) {
  EXPECT_FALSE(LookupExemption(nullptr, "repo", "rule"));
  EXPECT_EQ(PolicyScope(nullptr, "repo"), "org");
  EXPECT_EQ(ActiveExemptionCount(nullptr, std::chrono::system_clock::now()), 0);
  EXPECT_TRUE(AllExemptions(nullptr).empty());
}

TEST(FloorRules, ListAndTest) {
  const auto ids = FloorRuleIDs();
  ASSERT_EQ(ids.size(), 14u);
  EXPECT_EQ(ids.front(), "destructive-command");
  EXPECT_EQ(ids.back(), "cloud-metadata-ssrf");
  struct Case {
    std::string rule;
    bool want;
  };
  const std::vector<Case> cases{
      {"PERSISTENCE", true},
      {"  self-approval  ", true},
      {"credential-read:ssh", true},
      {"credential-read/x", true},
      {"credential-read.x", true},
      {"credential-read-x", true},
      {"credential-read#2", true},
      {"credential-reader", false},
      {"credential-read2", false},
      {"", false},
      {"   ", false},
      {"no-push", false},
      {"x-persistence", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFloorRule(c.rule), c.want) << c.rule;
}

TEST(ParseExemptions, RecordsAndRefusals) {
  auto list = ParseExemptions(R"([
    {"id":"e1","repo_pattern":"repo/*","reason":"migration","status":"granted",
     "relax_rules":["no-push"],"granted_by":"lead","expires_at":"2030-01-02T03:04:05.5+01:00","extra":1},
    {"id":"e2","status":"requested"}
  ])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const Exemption& e = (*list)[0];
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.repo_pattern, "repo/*");
  EXPECT_EQ(e.reason, "migration");
  EXPECT_EQ(e.relax_rules, std::vector<std::string>{"no-push"});
  EXPECT_EQ(e.granted_by, "lead");
  EXPECT_EQ(e.expires_at.seconds, UnixAt("2030-01-02T02:04:05Z").seconds);
  EXPECT_EQ(e.expires_at.nanos, 500000000);
  EXPECT_FALSE((*list)[1].HasExpiry());

  EXPECT_FALSE(ParseExemptions(R"({"id":"e1"})"));
  EXPECT_FALSE(ParseExemptions(R"([{"expires_at":"tomorrow"}])"));
  EXPECT_FALSE(ParseExemptions(R"([{"relax_rules":"*"}])"));

  std::string many = "[";
  for (std::size_t i = 0; i <= kMaxExemptions; ++i) many += i ? ",{}" : "{}";
  many += "]";
  auto refused = ParseExemptions(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "exemptions: 4097 records exceed the limit of 4096");

  std::string rules = R"([{"relax_rules":[)";
  for (std::size_t i = 0; i <= kMaxRelaxRules; ++i) rules += i ? ",\"r\"" : "\"r\"";
  rules += "]}]";
  EXPECT_FALSE(ParseExemptions(rules));
}

}  // namespace
}  // namespace tovra::cloud
