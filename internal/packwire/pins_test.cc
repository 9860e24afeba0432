#include "internal/packwire/pins.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::packwire {
namespace {

const std::string kHash(40, 'a');

ExecIdentity Pin(std::string signing, std::string team, std::optional<bool> platform, std::string cdhash) {
  return ExecIdentity{std::move(signing), std::move(team), platform, std::move(cdhash)};
}

TEST(ExecIdentityShape, Table) {
  struct Case {
    ExecIdentity pin;
    std::string shape;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {Pin("com.x", "TEAM1", std::nullopt, ""), "signing_id+team_id", ""},
      {Pin("com.apple.curl", "", true, ""), "signing_id+platform", ""},
      {Pin("", "", std::nullopt, kHash), "cdhash", ""},
      {Pin("", "", true, kHash), "",
       "cdhash stands alone: an entry is exactly one of {signing_id, team_id}, {signing_id, platform: true} or "
       "{cdhash}"},
      {Pin("", "", std::nullopt, std::string(40, 'A')), "",
       "cdhash \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" is not 40 lowercase hex characters"},
      {Pin("", "", std::nullopt, std::string(39, 'a')), "",
       "cdhash \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" is not 40 lowercase hex characters"},
      {Pin("", "", std::nullopt, std::string(40, '0')), "",
       "cdhash of all zeros is what the kernel reports for a binary with no code directory; it is not an identity "
       "and never a pin"},
      {Pin("", "", true, ""), "", "platform: true needs a signing_id: a platform binary is named by its signing identifier"},
      {Pin("com.x", "T", true, ""), "",
       "platform: true and team_id are two shapes: a platform binary carries no team, so drop one"},
      {Pin("com.x", "", false, ""), "",
       "signing_id alone never matches: add the team_id, or platform: true for an Apple binary"},
      {Pin("", "", std::nullopt, ""), "",
       "an empty identity: one of {signing_id, team_id}, {signing_id, platform: true} or {cdhash} is required"},
      {Pin("", "T", std::nullopt, ""), "", "team_id alone never matches: add the signing_id"},
  };
  for (const Case& c : cases) {
    const ExecIdentityShapeResult r = ExecIdentityShape(c.pin);
    EXPECT_EQ(r.shape, c.shape) << c.problem;
    EXPECT_EQ(r.problem, c.problem);
  }
}

TEST(ExecIdentityMatches, Table) {
  struct Case {
    std::string name;
    std::vector<ExecIdentity> pins;
    ExecIdentityObserved observed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"signing and team", {Pin("com.x", "T1", std::nullopt, "")}, {"com.x", "T1", false, ""}, true},
      {"team differs in case", {Pin("com.x", "T1", std::nullopt, "")}, {"com.x", "t1", false, ""}, false},
      {"platform pin on a platform binary", {Pin("com.apple.curl", "", true, "")}, {"com.apple.curl", "", true, ""},
       true},
      {"platform pin on a non-platform binary", {Pin("com.apple.curl", "", true, "")},
       {"com.apple.curl", "", false, ""}, false},
      {"upper-case observed cdhash", {Pin("", "", std::nullopt, kHash)}, {"", "", false, std::string(40, 'A')}, true},
      {"empty observed cdhash", {Pin("", "", std::nullopt, kHash)}, {"com.x", "T1", false, ""}, false},
      {"invalid then valid pin", {Pin("com.x", "", std::nullopt, ""), Pin("com.x", "T1", std::nullopt, "")},
       {"com.x", "T1", false, ""}, true},
      {"only invalid pins", {Pin("com.x", "", std::nullopt, "")}, {"com.x", "", false, ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExecIdentityMatches(c.pins, c.observed), c.want) << c.name;
  EXPECT_TRUE(ExecIdentityPinMatches(Pin("", "", std::nullopt, kHash), Pin("", "", std::nullopt, kHash)));
}

TEST(DecideExecIdentity, ThreeOutcomes) {
  const std::vector<ExecIdentity> invalid = {Pin("com.x", "", std::nullopt, "")};
  const std::vector<ExecIdentity> valid = {Pin("com.x", "T1", std::nullopt, "")};
  EXPECT_EQ(DecideExecIdentity(valid, false, {}), IdentityDecision::kNotDecided);  // a hook event, nothing observed
  EXPECT_EQ(DecideExecIdentity(valid, true, {}), IdentityDecision::kRefused);       // an exec without identity
  EXPECT_EQ(DecideExecIdentity(valid, true, {"com.x", "T1", false, ""}), IdentityDecision::kMatched);
  EXPECT_EQ(DecideExecIdentity(valid, false, {"com.x", "T1", false, ""}), IdentityDecision::kMatched);
  EXPECT_EQ(DecideExecIdentity(invalid, true, {"com.x", "", false, ""}), IdentityDecision::kRefused);
  EXPECT_EQ(DecideExecIdentity(valid, false, {"", "", true, ""}), IdentityDecision::kRefused);
}

}  // namespace
}  // namespace tovra::packwire
