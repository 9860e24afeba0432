#include "hooks/shared/manifest/registry.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hooks/shared/manifest/compiled.h"
#include "hooks/shared/manifest/manifest.h"

namespace tovra::apps {
namespace {

using manifest::Event;
using manifest::Manifest;

// What code reads of one built-in manifest.
struct Expected {
  std::string app;
  std::string status;
  std::string daemon_platform;
  bool daemon_platform_known;
  std::string shape;
  std::string confidence;
  std::string rating;
  bool managed_path_wins;
  bool user_can_disable;
  std::string probed_version;  // empty: the probe has not run
  std::string format;
  std::string schema;
  std::string matcher;
  bool merge;
  struct {
    bool timeout, crash, unknown_exit;
  } runs_tool;
  std::size_t event_count;
  std::string events;  // RenderEvents
  std::vector<std::string> registered;
  std::map<std::string, std::string> extractors;
  std::string join_keys;  // RenderJoinKeys
  std::string notice_carrier;
};

const std::vector<Expected>& Table() {
  static const std::vector<Expected> kTable = {
#include "hooks/shared/manifest/registry_expected.inc"
  };
  return kTable;
}

// One event in a compact form: its name, then in brackets its phase; "tool"
// for a tool event; D when it carries a decision, else B when it can block;
// N and the channel when it notices; H when it can hold; A when it can ask;
// M and T for the managed tier and a configurable time-out on an event that
// cannot hold; S and the steer channel; × for the tool name "-"; → and any
// other fixed tool name but the event's own lifecycle name.
std::string RenderEvent(const Event& e) {
  std::string out = fmt::format("\"{}\" [{}", e.name, e.phase);
  if (e.kind == "tool") out += ", tool";
  if (e.carry_decision) {
    out += e.can_block ? ", D" : ", D without can_block";
  } else if (e.can_block) {
    out += ", B";
  }
  if (e.can_notice) out += fmt::format(", N \"{}\"", e.notice_channel);
  if (e.can_hold) out += ", H";
  if (e.can_ask) out += ", A";
  if (!e.can_hold && e.managed_settings_tier) out += ", M";
  if (!e.can_hold && e.hold_timeout_configurable) out += ", T";
  if (!e.steer_channel.empty()) out += fmt::format(", S \"{}\"", e.steer_channel);
  if (e.tool_name == "-") {
    out += ", ×";
  } else if (e.kind != "tool" && e.tool_name.empty()) {
    out += ", narrative without a tool name";
  } else if (!e.tool_name.empty() &&
             !(e.kind != "tool" && e.tool_name == "agent:Lifecycle:" + e.name)) {
    out += fmt::format(", → \"{}\"", e.tool_name);
  }
  return out + "]";
}

std::string RenderEvents(const Manifest& m) {
  std::vector<std::string> parts;
  for (const Event& e : m.events) parts.push_back(RenderEvent(e));
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string RenderJoinKeys(const Manifest& m) {
  auto one = [](std::string_view label, const manifest::JoinKey& k) {
    const std::string field = k.field.empty() ? "none" : fmt::format("\"{}\"", k.field);
    return fmt::format("{} {} ({})", label, field, k.quality);
  };
  std::string out = one("call_id", m.join_keys.call_id) + ", " +
                    one("session_id", m.join_keys.session_id) + ", " + one("turn", m.join_keys.turn);
  if (!m.join_keys.agent.quality.empty()) out += ", " + one("agent", m.join_keys.agent);
  return out;
}

const Registry& Reg() {
  const Result<Registry>& r = Builtin();
  EXPECT_TRUE(r) << r.error().Text();
  static const Registry kEmpty{{}};
  return r ? *r : kEmpty;
}

TEST(Registry, LoadsThirtyFourManifestsKeyedByFolder) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 34u);
  std::vector<std::string> expected_names;
  for (const Expected& x : Table()) expected_names.push_back(x.app);
  EXPECT_EQ(r->Names(), expected_names);
  std::size_t events = 0;
  for (const auto& [name, m] : r->apps()) {
    EXPECT_EQ(name, m.app);
    EXPECT_TRUE(m.Validate()) << name;
    events += m.events.size();
  }
  EXPECT_EQ(events, 450u);
  EXPECT_EQ(r->Find("nope"), nullptr);
  ASSERT_NE(r->Find("claude-code"), nullptr);
  EXPECT_EQ(r->Find("claude-code")->daemon_platform, "claude-code");
}

TEST(Registry, BuiltinIsLoadedOnce) {
  const Result<Registry>& a = Builtin();
  const Result<Registry>& b = Builtin();
  EXPECT_EQ(&a, &b);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 34u);
}

TEST(Registry, EveryManifestHoldsItsTableValues) {
  const Registry& reg = Reg();
  ASSERT_EQ(Table().size(), 34u);
  for (const Expected& x : Table()) {
    SCOPED_TRACE(x.app);
    const Manifest* m = reg.Find(x.app);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->schema_version, 1);
    EXPECT_EQ(m->status, x.status);
    EXPECT_EQ(m->daemon_platform, x.daemon_platform);
    EXPECT_EQ(m->daemon_platform_known, x.daemon_platform_known);
    EXPECT_EQ(m->shape, x.shape);
    EXPECT_EQ(m->confidence, x.confidence);
    EXPECT_EQ(m->enforce.rating, x.rating);
    EXPECT_EQ(m->enforce.managed_path_wins, x.managed_path_wins);
    EXPECT_EQ(m->enforce.user_can_disable, x.user_can_disable);
    EXPECT_EQ(m->probe.run, !x.probed_version.empty());
    EXPECT_EQ(m->probe.probed_against_version, x.probed_version);
    EXPECT_EQ(m->config.format, x.format);
    EXPECT_EQ(m->config.schema, x.schema);
    EXPECT_EQ(m->config.matcher, x.matcher);
    EXPECT_EQ(m->config.merge, x.merge);
    EXPECT_EQ(m->fail_open.timeout_runs_tool, x.runs_tool.timeout);
    EXPECT_EQ(m->fail_open.crash_runs_tool, x.runs_tool.crash);
    EXPECT_EQ(m->fail_open.unknown_exit_runs_tool, x.runs_tool.unknown_exit);
    EXPECT_EQ(m->events.size(), x.event_count);
    EXPECT_EQ(RenderEvents(*m), x.events);
    EXPECT_EQ(m->config.register_events, x.registered);
    EXPECT_EQ(m->extractors, x.extractors);
    EXPECT_EQ(RenderJoinKeys(*m), x.join_keys);
    EXPECT_EQ(m->NoticeCarrier(), x.notice_carrier);
    EXPECT_FALSE(m->enforce.note.empty()) << "lane reasons show the note";
  }
}

TEST(Registry, EventQueriesAcrossEveryApp) {
  const std::set<std::string> holders = {"claude-code", "codex-cli"};
  for (const auto& [app, m] : Reg().apps()) {
    SCOPED_TRACE(app);
    for (const Event& e : m.events) {
      SCOPED_TRACE(e.name);
      const auto found = m.EventFor(e.name);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, e) << "event names are unique, so each name finds its own event";
      EXPECT_NE(m.PhaseFor(e.name), manifest::Phase::kNone);
      EXPECT_EQ(manifest::PhaseString(m.PhaseFor(e.name)), e.phase);
      EXPECT_EQ(m.CarriesDecision(e.name), e.carry_decision);
      EXPECT_EQ(m.CanHold(e.name), holders.contains(app) && e.name == "PreToolUse");
      EXPECT_EQ(m.CarriesNotice(e.name), !e.notice_channel.empty());
      EXPECT_EQ(m.NoticeChannelFor(e.name), e.notice_channel);
    }
    for (const std::string& name : m.config.register_events) {
      EXPECT_TRUE(m.EventFor(name)) << "registered event " << name << " is one of the app's";
    }
    EXPECT_FALSE(m.EventFor("NoSuchEvent"));
    EXPECT_EQ(m.PhaseFor("NoSuchEvent"), manifest::Phase::kNone);
    EXPECT_FALSE(m.CarriesDecision("NoSuchEvent"));
  }
}

TEST(Registry, LanesAtTheProbedVersion) {
  for (const Expected& x : Table()) {
    SCOPED_TRACE(x.app);
    const Manifest* m = Reg().Find(x.app);
    ASSERT_NE(m, nullptr);
    const auto at_probe = m->Lane(x.probed_version);
    std::string want;
    if (x.status == "designed") {
      want = "DESIGNED";
    } else if (x.probed_version.empty()) {
      want = "UNPROBED";
    } else if (x.rating != "enforceable") {
      want = "OBSERVE-ONLY";
    } else {
      want = "ENFORCING";
    }
    EXPECT_EQ(at_probe.lane, want);
    if (x.status != "designed" && !x.probed_version.empty()) {
      EXPECT_EQ(m->Lane("").lane, "NOT-INSTALLED");
      EXPECT_EQ(m->Lane(x.probed_version + "-other").lane, "DEGRADED");
    }
  }
}

TEST(Registry, ExactValues) {
  const Registry& reg = Reg();
  auto app = [&](std::string_view name) -> const Manifest& {
    static const Manifest kNone;
    const Manifest* m = reg.Find(name);
    EXPECT_NE(m, nullptr) << name;
    return m ? *m : kNone;
  };
  EXPECT_TRUE(app("claude-code").CanHold("PreToolUse"));
  EXPECT_TRUE(app("codex-cli").CanHold("PreToolUse"));
  const auto& grok = app("grok-build").EventFor("PreToolUse");
  ASSERT_TRUE(grok);
  EXPECT_TRUE(grok->can_ask && grok->managed_settings_tier && grok->hold_timeout_configurable);
  EXPECT_FALSE(app("grok-build").CanHold("PreToolUse"));

  EXPECT_EQ(app("claude-code").SteerChannelFor("PreToolUse"), "permission_decision_reason");
  EXPECT_EQ(app("grok-build").SteerChannelFor("PreToolUse"), "stderr");
  EXPECT_EQ(app("cursor").SteerChannelFor("PreToolUse"), "");

  EXPECT_EQ(app("cursor").NoticeCarrier(), "preCompact");
  EXPECT_EQ(app("cursor").NoticeChannelFor("preCompact"), "decision_object_field:user_message");
  EXPECT_EQ(app("junie").NoticeCarrier(), "UserPromptSubmit");
  EXPECT_EQ(app("windsurf").NoticeCarrier(), "post_write_code");

  EXPECT_EQ(app("claude-code").Lane("2.1.236").lane, "ENFORCING");
  EXPECT_EQ(app("claude-code").Lane("2.1.236 (Claude Code)").lane, "ENFORCING");
  EXPECT_EQ(app("codex-cli").Lane("0.155.1").lane, "ENFORCING");
  EXPECT_EQ(app("copilot-cli").Lane("1.0.88").lane, "ENFORCING");
  EXPECT_EQ(app("cursor").Lane("3.13.10").lane, "OBSERVE-ONLY");
  for (const char* v : {"", "1.0.41", "9.9.9"}) {
    EXPECT_EQ(app("grok-build").Lane(v).lane, "DESIGNED") << v;
    EXPECT_EQ(app("tabnine").Lane(v).lane, "DESIGNED") << v;
  }
  EXPECT_EQ(app("amp").Lane("1.0.0").lane, "UNPROBED");
  EXPECT_EQ(app("claude-code").Lane("2.2.0").reason,
            "installed 2.2.0 but fixtures were captured against 2.1.236; re-run "
            "apps/claude-code/testdata to clear");

  EXPECT_EQ(app("codex-cli").daemon_platform, "codex");
  EXPECT_EQ(app("auggie").daemon_platform, "augment");
  EXPECT_EQ(app("copilot-vscode").daemon_platform, "copilot");
  EXPECT_EQ(app("cursor").EventFor("beforeShellExecution")->tool_name, "Bash");
  EXPECT_EQ(app("cursor").EventFor("workspaceOpen")->tool_name, "-");
  EXPECT_EQ(app("claude-code").EventFor("SessionStart")->tool_name, "agent:Lifecycle:SessionStart");
  EXPECT_EQ(app("claude-code").extractors.at("Bash"), "command");
  EXPECT_EQ(app("hermes-agent").events.size(), 40u);
  EXPECT_TRUE(app("kilo-code").fail_open.unknown_exit_runs_tool);
  EXPECT_FALSE(app("kilo-code").fail_open.timeout_runs_tool);
}

std::string Bytes(std::string_view s) { return std::string(s); }

EmbeddedFile File(std::string_view path, const std::string& bytes) {
  return {path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

TEST(Registry, MovedManifestFailsTheWholeLoad) {
  std::vector<EmbeddedFile> files(BuiltinFiles().begin(), BuiltinFiles().end());
  ASSERT_EQ(files.size(), 34u);
  for (EmbeddedFile& f : files) {
    if (f.path == "cursor/manifest.json") f.path = "cursor-ide/manifest.json";
  }
  auto r = LoadFrom(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "cursor-ide/manifest.json: app is \"cursor\" but the folder is \"cursor-ide\"; the "
            "folder name is the manifest key and the two must agree");
}

TEST(Registry, FirstBadFileInWalkOrderEndsTheLoad) {
  const std::string bad_b = R"({"schema_version": 1})";
  const std::string bad_c = "{";
  const std::string readme = "not json";
  std::string good = Bytes(BuiltinFiles()[0].bytes());  // amp
  const std::vector<EmbeddedFile> files = {
      File("c/manifest.json", bad_c), File("b/manifest.json", bad_b),
      File("amp/README.md", readme), File("amp/manifest.json", good)};
  auto r = LoadFrom(files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("b/manifest.json: manifest : app is empty; "))
      << r.error().Text();

  auto only_good = LoadFrom(std::vector<EmbeddedFile>{File("amp/README.md", readme),
                                                      File("amp/manifest.json", good)});
  ASSERT_TRUE(only_good) << only_good.error().Text();
  EXPECT_EQ(only_good->Names(), std::vector<std::string>{"amp"});

  auto parse = LoadFrom(std::vector<EmbeddedFile>{File("c/manifest.json", bad_c)});
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Text(), "c/manifest.json: parse manifest: unexpected end of JSON input");
}

// The built-in load answers as the full one for every built-in file, and
// still refuses what the full load refuses apart from a pattern.
TEST(Registry, BuiltInLoadAnswersAsTheFullLoad) {
  auto full = LoadFrom(BuiltinFiles());
  auto built_in = LoadBuiltInFrom(BuiltinFiles());
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_TRUE(built_in) << built_in.error().Text();
  EXPECT_EQ(built_in->apps(), full->apps());
  for (const EmbeddedFile& f : BuiltinFiles()) {
    auto one = LoadBuiltInFrom(std::span<const EmbeddedFile>(&f, 1));
    ASSERT_TRUE(one) << f.path;
    EXPECT_EQ(one->apps(), LoadFrom(std::span<const EmbeddedFile>(&f, 1))->apps()) << f.path;
  }
  const std::string amp(BuiltinFile("amp")->bytes());
  const std::vector<EmbeddedFile> moved{File("elsewhere/manifest.json", amp)};
  auto r = LoadBuiltInFrom(moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), LoadFrom(moved).error().Text());
}

TEST(Registry, OneBuiltinFileByFolder) {
  for (const EmbeddedFile& f : BuiltinFiles()) {
    const std::string_view folder = f.path.substr(0, f.path.find('/'));
    const EmbeddedFile* one = BuiltinFile(folder);
    ASSERT_NE(one, nullptr) << folder;
    EXPECT_EQ(one->path, f.path);
    EXPECT_EQ(one->bytes(), f.bytes());
  }
  EXPECT_EQ(BuiltinFile("nope"), nullptr);
  EXPECT_EQ(BuiltinFile(""), nullptr);
}

// Each compiled manifest is what the built-in load of its JSON file gives,
// field for field.
TEST(Registry, CompiledManifestIsItsJsonFile) {
  std::size_t n = 0;
  for (const EmbeddedFile& f : BuiltinFiles()) {
    const std::string folder(f.path.substr(0, f.path.find('/')));
    CompiledManifest build = CompiledFor(folder);
    ASSERT_NE(build, nullptr) << folder;
    auto compiled = build();
    auto loaded = LoadBuiltInFrom(std::span<const EmbeddedFile>(&f, 1));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_TRUE(compiled) << compiled.error().Text();
    EXPECT_EQ(*compiled, *loaded->Find(folder)) << folder;
    ++n;
  }
  EXPECT_EQ(n, 34u);
  EXPECT_EQ(CompiledFor("nope"), nullptr);
  EXPECT_EQ(CompiledFor(""), nullptr);
}

}  // namespace
}  // namespace tovra::apps
