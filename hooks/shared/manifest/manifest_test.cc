#include "hooks/shared/manifest/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/shared/manifest/test_manifests.h"
#include "hooks/shared/manifest/vocabulary.h"

namespace tovra::manifest {
namespace {

using testing::DecidingEvent;
using testing::HoldingEvent;
using testing::ToolEvent;
using testing::ValidManifest;

constexpr std::string_view kMinimal = R"json({
  "schema_version": 1, "app": "demo", "status": "implemented", "daemon_platform": "demo",
  "decision_shape": "exit2", "confidence": "vendor-doc",
  "events": [{"name": "PreToolUse", "phase": "pre", "kind": "tool", "can_block": true,
              "carry_decision": true, "confidence": "vendor-doc"}]
})json";

TEST(Load, DecodesEveryField) {
  const std::string text = R"json({
    "schema_version": 1, "app": "demo", "display": "Demo", "vendor": "Acme", "runtime": "node",
    "language": "C++", "status": "implemented", "daemon_platform": "demo-platform",
    "daemon_platform_known": true, "decision_shape": "claude-compat",
    "events": [{
      "name": "PreToolUse", "phase": "pre", "can_block": true, "carry_decision": true,
      "kind": "tool", "tool_name": "Bash", "can_notice": true, "notice_channel": "stderr",
      "can_hold": true, "can_ask": true, "hold_timeout_configurable": true,
      "managed_settings_tier": true, "steer_channel": "stderr", "observed": true,
      "fixture": "apps/demo/testdata/pre.json", "confidence": "measured"}],
    "intent_extractors": {"Bash": "command", "*": "shape"},
    "config": {"precedence": ["managed", "user"], "user": {"linux": ["~/.demo/a.json", "~/.demo/b.json"]},
               "project": [".demo/settings.json"], "managed": {"windows": ["C:/demo.json"]},
               "mdm_domain": "test.demo", "format": "json", "schema": "claude-settings",
               "register_events": ["PreToolUse"], "matcher": "*", "merge": true},
    "enforceability": {"managed_path_wins": true, "user_can_disable": true, "rating": "enforceable",
                       "confidence": "measured", "note": "managed file"},
    "join_keys": {"call_id": {"field": "tool_use_id", "quality": "stable", "note": "n"},
                  "session_id": {"field": "session_id", "quality": "alias"},
                  "turn": {"quality": "absent"}, "agent": {"field": "agent_id", "quality": "stable"}},
    "probe": {"run": true, "probed_against_version": "1.0.0", "probed_at": "2026-01-02",
              "fixture_dir": "apps/demo/testdata", "version_command": ["demo", "--version"],
              "version_identity": "^(\\d+)", "version_env": "DEMO_VERSION",
              "events_never_observed": ["Stop"]},
    "fail_open": {"timeout_runs_tool": true, "crash_runs_tool": false, "unknown_exit_runs_tool": true,
                  "confidence": "inferred", "fail_closed_key": "hooks.strict", "asymmetries": ["a"]},
    "confidence": "measured",
    "sources": [{"claim": "c", "confidence": "measured", "ref": "apps/demo/testdata/pre.json", "date": "d"}],
    "known_bypasses": [{"how": "h", "stopped_by_managed_path": true, "confidence": "inferred"}],
    "notes": ["one", "two"]
  })json";
  auto m = Load(text);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->schema_version, 1);
  EXPECT_EQ(m->display, "Demo");
  EXPECT_EQ(m->vendor, "Acme");
  EXPECT_EQ(m->runtime, "node");
  EXPECT_EQ(m->language, "C++");
  EXPECT_EQ(m->daemon_platform, "demo-platform");
  EXPECT_TRUE(m->daemon_platform_known);
  EXPECT_EQ(m->shape, "claude-compat");
  ASSERT_EQ(m->events.size(), 1u);
  const Event& e = m->events[0];
  EXPECT_TRUE(e.can_block && e.carry_decision && e.can_notice && e.can_hold && e.can_ask &&
              e.hold_timeout_configurable && e.managed_settings_tier && e.observed);
  EXPECT_EQ(e.tool_name, "Bash");
  EXPECT_EQ(e.notice_channel, "stderr");
  EXPECT_EQ(e.steer_channel, "stderr");
  EXPECT_EQ(e.fixture, "apps/demo/testdata/pre.json");
  EXPECT_EQ(e.conf, "measured");
  EXPECT_EQ(m->extractors, (Extractors{{"*", "shape"}, {"Bash", "command"}}));
  EXPECT_EQ(m->config.precedence, (std::vector<std::string>{"managed", "user"}));
  EXPECT_EQ(m->config.user, (PathsByOS{{"linux", {"~/.demo/a.json", "~/.demo/b.json"}}}));
  EXPECT_EQ(m->config.project, (std::vector<std::string>{".demo/settings.json"}));
  EXPECT_EQ(m->config.managed, (PathsByOS{{"windows", {"C:/demo.json"}}}));
  EXPECT_EQ(m->config.mdm_domain, "test.demo");
  EXPECT_EQ(m->config.schema, "claude-settings");
  EXPECT_EQ(m->config.register_events, (std::vector<std::string>{"PreToolUse"}));
  EXPECT_TRUE(m->config.merge);
  EXPECT_EQ(m->enforce, (Enforce{true, true, "enforceable", "measured", "managed file"}));
  EXPECT_EQ(m->join_keys.call_id, (JoinKey{"tool_use_id", "stable", "n"}));
  EXPECT_EQ(m->join_keys.turn, (JoinKey{"", "absent", ""}));
  EXPECT_EQ(m->join_keys.agent.field, "agent_id");
  EXPECT_EQ(m->probe.version_command, (std::vector<std::string>{"demo", "--version"}));
  EXPECT_EQ(m->probe.version_identity, "^(\\d+)");
  EXPECT_EQ(m->probe.version_env, "DEMO_VERSION");
  EXPECT_EQ(m->probe.events_never_observed, (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(m->fail_open, (FailOpen{true, false, true, "inferred", "hooks.strict", {"a"}}));
  ASSERT_EQ(m->sources.size(), 1u);
  EXPECT_EQ(m->sources[0], (Source{"c", "measured", "apps/demo/testdata/pre.json", "d"}));
  ASSERT_EQ(m->bypasses.size(), 1u);
  EXPECT_EQ(m->bypasses[0], (Bypass{"h", true, "inferred"}));
  EXPECT_EQ(m->notes, (std::vector<std::string>{"one", "two"}));
}

TEST(Load, RefusesWhatIsNotOneManifestObject) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"json({"schema": 1})json", "parse manifest: json: unknown field \"schema\""},
      {R"json({"events": [{"name": "x", "blocks": true}]})json",
       "parse manifest: json: unknown field \"blocks\""},
      {R"json({"config": {"hooks": []}})json", "parse manifest: json: unknown field \"hooks\""},
      {R"json({"join_keys": {"call_id": {"field": "x", "kind": "y"}}})json",
       "parse manifest: json: unknown field \"kind\""},
      {R"json({"schema_version": "1"})json",
       "parse manifest: json: cannot decode string into the field Manifest.schema_version of type "
       "integer"},
      {R"json({"events": {}})json",
       "parse manifest: json: cannot decode object into the field Manifest.events of type list"},
      {R"json({"config": {"user": {"linux": "~/.x"}}})json",
       "parse manifest: json: cannot decode string into the field Manifest.config.user.linux of "
       "type list of strings"},
      {"[]", "parse manifest: json: cannot decode array into the record Manifest"},
      {"{", "parse manifest: unexpected end of JSON input"},
      {"", "parse manifest: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto m = Load(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.error) << c.text;
  }
}

TEST(Load, ReadsOnlyTheFirstValue) {
  auto m = Load(std::string(kMinimal) + "\n{\"this is\": not looked at");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->app, "demo");
}

TEST(Load, ReturnsValidationErrorsUnchanged) {
  auto m = Load("{}");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("manifest : app is empty; ")) << m.error().Text();
  auto null_doc = Load("null");
  ASSERT_FALSE(null_doc);
  EXPECT_EQ(null_doc.error().Text(), m.error().Text());
}

TEST(Queries, ByEventName) {
  Manifest m = ValidManifest();
  Event notice = ToolEvent("PostToolUse", "post");  // a second one: the first wins
  notice.can_notice = true;
  notice.notice_channel = "stderr";
  m.events.push_back(notice);
  Event steer = DecidingEvent("Gate");
  steer.steer_channel = "stderr";
  m.events.push_back(steer);

  EXPECT_EQ(m.PhaseFor("PreToolUse"), Phase::kPre);
  EXPECT_EQ(m.PhaseFor("PostToolUse"), Phase::kPost);
  EXPECT_EQ(m.PhaseFor("Missing"), Phase::kNone);
  EXPECT_EQ(m.PhaseFor("pretooluse"), Phase::kNone);
  EXPECT_TRUE(m.CarriesDecision("PreToolUse"));
  EXPECT_FALSE(m.CarriesDecision("PostToolUse"));
  EXPECT_FALSE(m.CarriesDecision("Missing"));
  EXPECT_FALSE(m.CarriesDecision(" PreToolUse"));
  ASSERT_TRUE(m.EventFor("PostToolUse"));
  EXPECT_FALSE(m.EventFor("PostToolUse")->can_notice) << "the first event of a name answers";
  EXPECT_FALSE(m.EventFor("Missing"));
  EXPECT_FALSE(m.CarriesNotice("PostToolUse"));
  EXPECT_EQ(m.SteerChannelFor("Gate"), "stderr");
  EXPECT_EQ(m.SteerChannelFor("Missing"), "");

  Event quiet = ToolEvent("Quiet", "post");
  quiet.notice_channel = "stderr";  // named but not enabled
  Event loud = ToolEvent("Loud", "post");
  loud.can_notice = true;
  loud.notice_channel = "system_message";
  Event mute = ToolEvent("Mute", "post");
  mute.can_notice = true;  // enabled with no channel
  m.events = {quiet, loud, mute};
  EXPECT_FALSE(m.CarriesNotice("Quiet"));
  EXPECT_EQ(m.NoticeChannelFor("Quiet"), "");
  EXPECT_TRUE(m.CarriesNotice("Loud"));
  EXPECT_EQ(m.NoticeChannelFor("Loud"), "system_message");
  EXPECT_FALSE(m.CarriesNotice("Mute"));
  EXPECT_FALSE(m.CarriesNotice("Missing"));
  EXPECT_EQ(m.NoticeChannelFor("Missing"), "");
}

TEST(Queries, SteerChannelOfAnUnvalidatedManifest) {
  Manifest m = ValidManifest();
  m.events[1].steer_channel = "stderr";  // cannot block: Validate refuses it
  EXPECT_FALSE(m.Validate());
  EXPECT_EQ(m.SteerChannelFor("PostToolUse"), "stderr");
}

TEST(Queries, CanHoldNeedsEveryCondition) {
  struct Case {
    const char* what;
    void (*change)(Event&);
    bool holds;
  };
  const std::vector<Case> cases = {
      {"all conditions", [](Event&) {}, true},
      {"no can_hold", [](Event& e) { e.can_hold = false; }, false},
      {"ask and tiers only",
       [](Event& e) {
         e.can_hold = false;
         e.can_ask = true;
       },
       false},
      {"no decision", [](Event& e) { e.carry_decision = false; }, false},
      {"cannot block", [](Event& e) { e.can_block = false; }, false},
      {"post phase", [](Event& e) { e.phase = "post"; }, false},
      {"phase in capitals", [](Event& e) { e.phase = "PRE"; }, false},
      {"user tier", [](Event& e) { e.managed_settings_tier = false; }, false},
      {"fixed time-out", [](Event& e) { e.hold_timeout_configurable = false; }, false},
      {"not measured", [](Event& e) { e.conf = "vendor-doc"; }, false},
      {"no fixture", [](Event& e) { e.fixture.clear(); }, false},
  };
  for (const Case& c : cases) {
    Manifest m = ValidManifest();  // its probe has not run: CanHold does not look
    m.events[0] = HoldingEvent("PreToolUse");
    c.change(m.events[0]);
    EXPECT_EQ(m.CanHold("PreToolUse"), c.holds) << c.what;
  }
  EXPECT_FALSE(ValidManifest().CanHold("Missing"));
}

TEST(Queries, NoticeCarrier) {
  auto notice = [](std::string name, std::string phase, std::string kind) {
    Event e = ToolEvent(std::move(name), std::move(phase));
    e.kind = std::move(kind);
    e.can_notice = true;
    e.notice_channel = "stderr";
    return e;
  };
  Manifest m = ValidManifest();
  EXPECT_EQ(m.NoticeCarrier(), "");
  m.events = {notice("PreTool", "pre", "tool"), notice("PreNarr", "pre", "narrative"),
              notice("Post1", "post", "tool"), notice("Post2", "post", "narrative")};
  EXPECT_EQ(m.NoticeCarrier(), "Post1") << "a post-phase event wins even when listed later";
  m.events = {notice("PreTool", "pre", "tool"), notice("PreNarr", "pre", "narrative"),
              notice("PreNarr2", "pre", "")};
  EXPECT_EQ(m.NoticeCarrier(), "PreNarr") << "a narrative pre-phase event beats a tool one";
  m.events = {notice("PreTool", "pre", "tool"), notice("PreTool2", "pre", "tool")};
  EXPECT_EQ(m.NoticeCarrier(), "PreTool");
  Event no_channel = notice("Post", "post", "tool");
  no_channel.notice_channel.clear();
  Event odd_phase = notice("Odd", "Post", "tool");
  m.events = {no_channel, odd_phase, notice("PreTool", "pre", "tool")};
  EXPECT_EQ(m.NoticeCarrier(), "PreTool");
}

TEST(Vocabulary, SortedListsAndChannels) {
  auto sorted = [](std::span<const std::string_view> list) {
    return std::is_sorted(list.begin(), list.end());
  };
  EXPECT_TRUE(sorted(SortedShapes()));
  EXPECT_TRUE(sorted(SortedConfigSchemas()));
  EXPECT_TRUE(sorted(SortedSteerChannels()));
  EXPECT_TRUE(sorted(SortedNoticeChannels()));
  EXPECT_EQ(SortedShapes().size(), 9u);
  EXPECT_EQ(SortedConfigSchemas().size(), 5u);
  EXPECT_EQ(SortedSteerChannels().size(), 4u);
  EXPECT_EQ(SortedNoticeChannels().size(), 5u);

  struct Case {
    std::string channel;
    bool steer;
    bool notice;
  };
  const std::vector<Case> cases = {
      {"permission_decision_reason", true, false},
      {"additional_context", true, false},
      {"stderr", true, true},
      {"system_message", false, true},
      {"plugin_log", false, true},
      {"plugin_toast", false, true},
      {"decision_object_field:user_message", true, true},
      {"decision_object_field:<field>", true, true},
      {"decision_object_field:", false, false},
      {"decision_object_field: \t", false, false},
      {"decision_object_field", false, false},
      {"", false, false},
      {"Stderr", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSteerChannel(c.channel), c.steer) << c.channel;
    EXPECT_EQ(ValidNoticeChannel(c.channel), c.notice) << c.channel;
  }
  for (std::string_view conf : {"measured", "vendor-doc", "inferred", "unverified"}) {
    EXPECT_TRUE(ConfidenceValid(conf)) << conf;
  }
  for (std::string_view conf : {"", "Measured", "vendor_doc", "guess"}) {
    EXPECT_FALSE(ConfidenceValid(conf)) << conf;
  }
}

}  // namespace
}  // namespace tovra::manifest
