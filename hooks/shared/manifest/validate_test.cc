#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/shared/manifest/manifest.h"
#include "hooks/shared/manifest/test_manifests.h"

namespace tovra::manifest {
namespace {

using testing::DecidingEvent;
using testing::HoldingEvent;
using testing::ToolEvent;
using testing::ValidManifest;

std::string Problems(const Manifest& m) {
  Status st = m.Validate();
  return st ? std::string() : st.error().Text();
}

// The problems without the prefix, which names the app as written.
std::string DemoProblems(const Manifest& m) {
  std::string text = Problems(m);
  const std::string prefix = "manifest " + m.app + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

TEST(Validate, ValidManifestPasses) { EXPECT_TRUE(ValidManifest().Validate()); }

TEST(Validate, EmptyManifestNamesSixProblemsSorted) {
  EXPECT_EQ(Problems(Manifest{}),
            "manifest : app is empty; "
            "confidence \"\" is not one of measured|vendor-doc|inferred|unverified; "
            "daemon_platform is empty; the daemon would record this harness as unknown; "
            "decision_shape \"\" is not one of [claude-compat cline-cancel copilot-json cursor "
            "exit2 gemini goose-block in-process junie-block]; a new shape is a code change and "
            "must be visible as one in review; "
            "schema_version is 0, want 1; "
            "status \"\" is not implemented|designed");
}

TEST(Validate, ManifestLevelRules) {
  struct Case {
    const char* what;
    void (*change)(Manifest&);
    std::string problems;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](Manifest& m) { m.schema_version = 2; }, "schema_version is 2, want 1"},
      {"blank app", [](Manifest& m) { m.app = " \t\u00a0"; },
       "app is empty"},
      {"status", [](Manifest& m) { m.status = "Implemented"; },
       "status \"Implemented\" is not implemented|designed"},
      {"confidence", [](Manifest& m) { m.confidence = "guess"; },
       "confidence \"guess\" is not one of measured|vendor-doc|inferred|unverified"},
      {"blank platform", [](Manifest& m) { m.daemon_platform = "  "; },
       "daemon_platform is empty; the daemon would record this harness as unknown"},
      {"unknown schema", [](Manifest& m) { m.config.schema = "vim-hooks"; },
       "config.schema \"vim-hooks\" has no writer; known layouts are [claude-settings "
       "cursor-hooks kilo-plugin-dir opencode-plugin-dir windsurf-hooks]. Leave it empty rather "
       "than naming one that cannot be written"},
      {"claude-settings without matcher", [](Manifest& m) { m.config.schema = "claude-settings"; },
       "config.schema is claude-settings with no matcher; that layout requires one"},
      {"cursor-hooks with matcher",
       [](Manifest& m) {
         m.config.schema = "cursor-hooks";
         m.config.matcher = "*";
       },
       "config.schema is cursor-hooks with matcher \"*\"; that layout has no matcher, and writing "
       "one would put a key in the config the harness does not read"},
      {"windsurf-hooks with matcher",
       [](Manifest& m) {
         m.config.schema = "windsurf-hooks";
         m.config.matcher = ".*";
       },
       "config.schema is windsurf-hooks with matcher \".*\"; that layout has no matcher, and "
       "writing one would put a key in the config the harness does not read"},
      {"implemented without events", [](Manifest& m) { m.events.clear(); },
       "status is implemented with no events"},
      {"probe run without version", [](Manifest& m) { m.probe.run = true; },
       "probe.run is true with no probed_against_version"},
      {"version pattern", [](Manifest& m) { m.probe.version_identity = "(\\d+"; },
       "probe.version_identity \"(\\\\d+\" does not compile: missing ): (\\d+"},
      {"measured without probe", [](Manifest& m) { m.confidence = "measured"; },
       "confidence is measured with probe.run false"},
      {"source confidence",
       [](Manifest& m) { m.sources = {{"claim", "", "docs/x.md", ""}, {"claim", "vendor-doc", "", ""}}; },
       "sources[0] confidence \"\" is not in the vocabulary"},
      {"measured URL",
       [](Manifest& m) { m.sources = {{"claim", "measured", "https://example.test/doc", ""}}; },
       "sources[0] is marked measured with a URL; a URL only ever supports vendor-doc"},
  };
  for (const Case& c : cases) {
    Manifest m = ValidManifest();
    c.change(m);
    EXPECT_EQ(DemoProblems(m), c.problems) << c.what;
  }
  Manifest designed = ValidManifest();
  designed.status = "designed";
  designed.events.clear();
  EXPECT_TRUE(designed.Validate()) << "a designed app may list no events";
  Manifest matcher_ok = ValidManifest();
  matcher_ok.config.schema = "claude-settings";
  matcher_ok.config.matcher = "*";
  EXPECT_TRUE(matcher_ok.Validate());
}

// ValidateBuiltIn checks everything Validate does except compiling the
// version pattern.
TEST(Validate, BuiltInSkipsOnlyThePatternCompile) {
  Manifest bad_pattern = ValidManifest();
  bad_pattern.probe.version_identity = "(\\d+";
  EXPECT_FALSE(bad_pattern.Validate());
  EXPECT_TRUE(bad_pattern.ValidateBuiltIn());

  Manifest more = bad_pattern;
  more.daemon_platform = "";
  more.probe.run = true;
  Status full = more.Validate();
  Status built_in = more.ValidateBuiltIn();
  ASSERT_FALSE(full);
  ASSERT_FALSE(built_in);
  EXPECT_EQ(built_in.error().Text(),
            "manifest demo: daemon_platform is empty; the daemon would record this harness as unknown; "
            "probe.run is true with no probed_against_version");
  EXPECT_NE(full.error().Text().find("does not compile"), std::string::npos) << full.error().Text();

  EXPECT_TRUE(ValidManifest().ValidateBuiltIn());
  EXPECT_EQ(Manifest{}.ValidateBuiltIn().error().Text(), Problems(Manifest{}));
}

TEST(Validate, EventRules) {
  struct Case {
    const char* what;
    Event event;
    std::string problems;
  };
  auto with = [](Event e, void (*change)(Event&)) {
    change(e);
    return e;
  };
  const Event pre = DecidingEvent("Gate");
  const Event post = ToolEvent("After", "post");
  const std::vector<Case> cases = {
      {"blank name", with(pre, [](Event& e) { e.name = "  "; e.phase = "later"; }),
       "events[2] has no name"},
      {"phase", with(post, [](Event& e) { e.phase = "Post"; }),
       "events[2] \"After\" phase \"Post\" is not pre|post"},
      {"decision on post",
       with(post, [](Event& e) { e.carry_decision = true; e.can_block = true; }),
       "events[2] \"After\" carries a decision on a post-phase event"},
      {"decision not honoured", with(pre, [](Event& e) { e.can_block = false; }),
       "events[2] \"Gate\" carries a decision the harness does not honor"},
      {"tool name", with(pre, [](Event& e) { e.tool_name = "agent:Lifecycle:Nope"; }),
       "events[2] \"Gate\" tool_name \"agent:Lifecycle:Nope\" is outside the daemon's closed "
       "agent: set; the frame would be dropped and logged as a policy-evasion attempt"},
      {"notice without channel", with(post, [](Event& e) { e.can_notice = true; }),
       "events[2] \"After\" sets can_notice with no notice_channel; there is no transport for the "
       "notice and the lane would look wired and show nothing"},
      {"channel without notice", with(post, [](Event& e) { e.notice_channel = "stderr"; }),
       "events[2] \"After\" names notice_channel \"stderr\" with can_notice false; that is a key "
       "the harness never reads"},
      {"free-text notice channel",
       with(post, [](Event& e) { e.can_notice = true; e.notice_channel = "toast"; }),
       "events[2] \"After\" notice_channel \"toast\" is not one of "
       "[decision_object_field:<field> plugin_log plugin_toast stderr system_message]; a "
       "free-text channel validates cleanly and then abstains forever"},
      {"measured notice without fixture",
       with(post, [](Event& e) { e.can_notice = true; e.notice_channel = "stderr"; e.conf = "measured"; }),
       "events[2] \"After\" claims a measured notice channel with no fixture path; "
       "events[2] \"After\" is marked measured with no fixture path; a measurement with no "
       "artifact is an assertion"},
      {"confidence", with(post, [](Event& e) { e.conf = ""; }),
       "events[2] \"After\" confidence \"\" is not in the vocabulary"},
      {"ask without block", with(post, [](Event& e) { e.can_ask = true; }),
       "events[2] \"After\" sets can_ask on an event the harness does not let a hook decide"},
      {"measured ask without fixture",
       with(pre, [](Event& e) { e.can_ask = true; e.conf = "measured"; }),
       "events[2] \"Gate\" claims a measured can_ask with no fixture path; "
       "events[2] \"Gate\" is marked measured with no fixture path; a measurement with no "
       "artifact is an assertion"},
      {"free-text steer channel", with(pre, [](Event& e) { e.steer_channel = "banner"; }),
       "events[2] \"Gate\" steer_channel \"banner\" is not one of [additional_context "
       "decision_object_field:<field> permission_decision_reason stderr]; a free-text channel "
       "validates cleanly and then abstains forever"},
      {"steer on an event that cannot deny",
       with(post, [](Event& e) { e.steer_channel = "stderr"; }),
       "events[2] \"After\" names steer_channel \"stderr\" on an event that cannot deny; "
       "guidance rides a deny"},
      {"field-form channels are valid",
       with(pre, [](Event& e) {
         e.steer_channel = "decision_object_field:reason";
         e.can_notice = true;
         e.notice_channel = "decision_object_field:user_message";
       }),
       ""},
  };
  for (const Case& c : cases) {
    Manifest m = ValidManifest();
    m.events.push_back(c.event);
    EXPECT_EQ(DemoProblems(m), c.problems) << c.what;
  }
}

TEST(Validate, DuplicatesAreReportedForLaterOccurrencesOnly) {
  Manifest m = ValidManifest();
  m.events.push_back(ToolEvent("PostToolUse", "post"));
  Event blank = ToolEvent("  ", "post");
  m.events.push_back(blank);
  m.events.push_back(blank);
  m.events.push_back(ToolEvent("PostToolUse", "post"));
  EXPECT_EQ(DemoProblems(m),
            "events[2] \"PostToolUse\" is a duplicate; "
            "events[3] has no name; "
            "events[4] has no name; "
            "events[5] \"PostToolUse\" is a duplicate");
}

TEST(Validate, HoldRules) {
  Manifest ok = ValidManifest();
  ok.events[0] = HoldingEvent("PreToolUse");
  ok.probe.run = true;
  ok.probe.probed_against_version = "1.2.3";
  EXPECT_TRUE(ok.Validate());

  Manifest unprobed = ok;
  unprobed.probe.probed_against_version.clear();
  unprobed.probe.run = true;
  EXPECT_EQ(DemoProblems(unprobed),
            "events[0] \"PreToolUse\" sets can_hold on an app whose probe has not run; "
            "probe.run is true with no probed_against_version");

  Manifest bare = ValidManifest();
  bare.events[1].can_hold = true;  // a post-phase event with nothing a hold needs
  EXPECT_EQ(DemoProblems(bare),
            "events[1] \"PostToolUse\" sets can_hold on an app whose probe has not run; "
            "events[1] \"PostToolUse\" sets can_hold on an event that cannot carry a decision; a "
            "hold is a deny that may later abstain, so it needs a pre-phase deciding event; "
            "events[1] \"PostToolUse\" sets can_hold with confidence \"vendor-doc\" and fixture "
            "\"\"; a hold is claimed only from a probe against an installed harness, with its "
            "fixture; "
            "events[1] \"PostToolUse\" sets can_hold without hold_timeout_configurable; waiting "
            "past a timeout we did not set turns the deny into a silent allow; "
            "events[1] \"PostToolUse\" sets can_hold without managed_settings_tier; an entry the "
            "agent can edit is an entry whose timeout the agent can lower, and a harness timeout "
            "runs the tool");
}

TEST(Validate, TextsQuoteOutsideNamesInTheEscapedForm) {
  Manifest m = ValidManifest();
  m.app = "de\"mo";
  m.events[1].name = "After\n";
  m.events[1].phase = "x";
  EXPECT_EQ(Problems(m), "manifest de\"mo: events[1] \"After\\n\" phase \"x\" is not pre|post");
}

}  // namespace
}  // namespace tovra::manifest
