#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/shared/manifest/manifest.h"
#include "hooks/shared/manifest/test_manifests.h"

namespace tovra::manifest {
namespace {

Manifest Probed() {
  Manifest m = testing::ValidManifest();
  m.probe.run = true;
  m.probe.probed_against_version = "2.1.236";
  m.probe.fixture_dir = "apps/demo/testdata";
  m.enforce.rating = "enforceable";
  m.enforce.note = "user-level file only";
  return m;
}

TEST(Lane, Table) {
  struct Case {
    const char* what;
    void (*change)(Manifest&);
    std::string installed;
    std::string lane;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"enforcing", [](Manifest&) {}, "2.1.236", "ENFORCING", ""},
      {"remark after the version", [](Manifest&) {}, "2.1.236 (Claude Code)", "ENFORCING", ""},
      {"leading blanks", [](Manifest&) {}, "  2.1.236", "ENFORCING", ""},
      {"parenthesis right after", [](Manifest&) {}, "2.1.236(beta)", "ENFORCING", ""},
      {"probed version with a remark",
       [](Manifest& m) { m.probe.probed_against_version = " 2.1.236 (build 7)"; }, "2.1.236",
       "ENFORCING", ""},
      {"designed", [](Manifest& m) { m.status = "designed"; }, "2.1.236", "DESIGNED",
       "designed, not implemented"},
      {"designed, not probed",
       [](Manifest& m) {
         m.status = "designed";
         m.probe = {};
       },
       "", "DESIGNED", "designed, not implemented"},
      {"not probed", [](Manifest& m) { m.probe.run = false; }, "2.1.236", "UNPROBED",
       "no fixtures captured by us; probe: not-run"},
      {"not installed", [](Manifest&) {}, "", "NOT-INSTALLED",
       "harness not installed on this machine, so nothing could be measured here; the fixtures "
       "behind this row were captured against 2.1.236 (apps/demo/testdata) on a machine that had "
       "it"},
      {"other version", [](Manifest&) {}, "2.2.0 (Claude Code)", "DEGRADED",
       "installed 2.2.0 (Claude Code) but fixtures were captured against 2.1.236; re-run "
       "apps/demo/testdata to clear"},
      {"blanks only are a version", [](Manifest&) {}, "   ", "DEGRADED",
       "installed     but fixtures were captured against 2.1.236; re-run apps/demo/testdata to "
       "clear"},
      {"advisory", [](Manifest& m) { m.enforce.rating = "advisory"; }, "2.1.236", "OBSERVE-ONLY",
       "no admin-owned config path a developer cannot edit: user-level file only"},
      {"rating in capitals", [](Manifest& m) { m.enforce.rating = "Enforceable"; }, "2.1.236",
       "OBSERVE-ONLY", "no admin-owned config path a developer cannot edit: user-level file only"},
      {"no deciding event",
       [](Manifest& m) { m.events[0].carry_decision = false; }, "2.1.236", "OBSERVE-ONLY",
       "no event in this manifest carries a decision"},
  };
  for (const Case& c : cases) {
    Manifest m = Probed();
    c.change(m);
    const LaneResult got = m.Lane(c.installed);
    EXPECT_EQ(got.lane, c.lane) << c.what;
    EXPECT_EQ(got.reason, c.reason) << c.what;
  }
}

}  // namespace
}  // namespace tovra::manifest
