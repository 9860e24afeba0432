// Replays every captured payload that a built-in manifest names against that
// manifest: the payload must be the event it is filed under and carry the
// fields the manifest says the hook program reads from it.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "hooks/shared/manifest/registry.h"
#include "internal/json/document.h"
#include "internal/testutil/temp_env.h"

namespace tovra::apps {
namespace {

namespace fs = std::filesystem;
using manifest::Event;
using manifest::Manifest;

const fs::path kHooksRoot = TOVRA_HOOKS_SOURCE_DIR;

// Fixtures a manifest names whose capture is not in the tree yet. Every entry
// here is a claim without its artifact; the list may only shrink.
const std::set<std::string> kNotYetCaptured = {
    "apps/codex-cli/testdata/pretooluse.json",
};

// The member at a dotted path ("extra.tool_call_id"), or nullopt.
std::optional<json::Value> At(json::Value v, std::string_view dotted) {
  while (true) {
    const auto dot = dotted.find('.');
    auto next = v.FindExact(dotted.substr(0, dot));
    if (!next || dot == std::string_view::npos) return next;
    v = *next;
    dotted.remove_prefix(dot + 1);
  }
}

bool CarriesValue(const manifest::JoinKey& key) {
  return !key.field.empty() && (key.quality == "stable" || key.quality == "alias");
}

void Replay(const Manifest& m, const Event& e, const std::string& bytes) {
  auto doc = json::Parse(bytes);
  ASSERT_TRUE(doc) << doc.error().Text();
  const json::Value root = doc->Root();
  ASSERT_TRUE(root.IsObject());
  if (auto name = root.FindExact("hook_event_name")) {
    EXPECT_EQ(name->String(), e.name) << "the payload is filed under another event";
  }
  auto expect_text = [&](const manifest::JoinKey& key, const char* what) {
    if (!CarriesValue(key)) return;
    auto v = At(root, key.field);
    ASSERT_TRUE(v) << what << " field " << key.field << " is missing";
    EXPECT_TRUE(v->IsString() && !v->String().empty()) << what << " field " << key.field;
  };
  expect_text(m.join_keys.session_id, "session_id");
  expect_text(m.join_keys.turn, "turn");
  if (e.kind != "tool") return;
  expect_text(m.join_keys.call_id, "call_id");
  auto tool = root.FindExact("tool_name");
  ASSERT_TRUE(tool && tool->IsString()) << "a tool event names its tool";
  auto input = root.FindExact("tool_input");
  ASSERT_TRUE(input && input->IsObject()) << "a tool event carries the tool's input";
  std::string tool_name(tool->String());
  auto ex = m.extractors.find(tool_name);
  if (ex == m.extractors.end()) ex = m.extractors.find("*");
  ASSERT_NE(ex, m.extractors.end()) << "no extractor covers " << tool_name;
  if (ex->second == "command") {
    auto command = input->FindExact("command");
    EXPECT_TRUE(command && command->IsString() && !command->String().empty())
        << "the command extractor of " << tool_name << " finds no command";
  }
}

TEST(Fixtures, EveryNamedCaptureReplaysAgainstItsManifest) {
  testutil::TempEnv env;
  const Result<Registry>& reg = Builtin();
  ASSERT_TRUE(reg) << reg.error().Text();
  std::size_t replayed = 0;
  std::set<std::string> missing;
  for (const auto& [app, m] : reg->apps()) {
    for (const Event& e : m.events) {
      if (e.fixture.empty()) continue;
      SCOPED_TRACE(app + " " + e.name + " " + e.fixture);
      EXPECT_TRUE(e.fixture.starts_with("apps/" + app + "/testdata/"))
          << "a capture lives in its app's testdata folder";
      const fs::path path = kHooksRoot / e.fixture;
      if (!fs::exists(path)) {
        missing.insert(e.fixture);
        continue;
      }
      Replay(m, e, testutil::ReadFile(path));
      ++replayed;
    }
    for (const manifest::Source& s : m.sources) {
      if (s.conf == "measured" && !s.ref.empty()) {
        EXPECT_TRUE(fs::exists(kHooksRoot / s.ref)) << app << " source " << s.ref;
      }
    }
  }
  EXPECT_EQ(missing, kNotYetCaptured);
  EXPECT_GE(replayed, 2u);
}

TEST(Fixtures, ReplayCatchesAPayloadFiledUnderTheWrongEvent) {
  const Result<Registry>& reg = Builtin();
  ASSERT_TRUE(reg);
  const Manifest* claude = reg->Find("claude-code");
  ASSERT_NE(claude, nullptr);
  const auto post = claude->EventFor("PostToolUse");
  ASSERT_TRUE(post);
  const std::string pre =
      testutil::ReadFile(kHooksRoot / "apps/claude-code/testdata/sample-pretooluse.json");
  EXPECT_NONFATAL_FAILURE(Replay(*claude, *post, pre), "filed under another event");
}

}  // namespace
}  // namespace tovra::apps
