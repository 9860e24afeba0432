#include "internal/intent/extract/extract.h"

#include <gtest/gtest.h>

namespace tovra::extract {
namespace {

using intent::Breadth;
using intent::FrameLevel;
using intent::Provenance;

std::string Refs(const intent::Frame& f) {
  std::string s;
  for (const auto& r : f.referents) {
    if (!s.empty()) s += " ";
    s += std::string(intent::String(r.kind)) + ":" + r.canonical_value + (r.glob.empty() ? "" : "|" + r.glob);
  }
  return s;
}

TEST(Extract, Frames) {
  struct Case {
    std::string text;
    bool frame;
    std::uint16_t caps;
    std::string refs;
    Breadth breadth;
    float confidence;
  };
  const std::vector<Case> cases = {
      {"please don't delete ./build", true, 1 << 2, "", Breadth::kUnbounded, 0.6f},
      {"summarize /var/log/app.log", true, 1, "file:/var/log/app.log", Breadth::kExact, 1.0f},
      {"fix main.go", true, 1 << 6, "file:main.go|**/main.go", Breadth::kScoped, 0.8f},
      {"deploy to api.staging.example.com", true, 1 << 3, "host:api.staging.example.com", Breadth::kExact, 0.9f},
      {"look at example.com", true, 1, "", Breadth::kUnbounded, 0.6f},
      {"fetch https://Docs.Example.COM/x", true, 1, "host:docs.example.com", Breadth::kExact, 1.0f},
      {"fetch https://intranet.zz/x", true, 1, "", Breadth::kUnbounded, 0.6f},
      {"./src ./tests", false, 0, "", Breadth::kUnbounded, 0},
      {"   ", false, 0, "", Breadth::kUnbounded, 0},
      {"rotate the api-key", true, 1 << 6, "other:class:s5-credential", Breadth::kExact, 0.9166667f},
      {"open the keychain's entries", true, 1, "other:class:s4-sensitive", Breadth::kExact, 0.75f},
            // Leading dots go with the punctuation trim, so "./src" reads as "/src".
      {"edit ./src/a.go and ./src/a.go", true, 1 << 6, "file:/src/a.go", Breadth::kExact, 0.75f},
      {"clean ./dist/", true, 1 << 2, "file:/dist/|/dist/**", Breadth::kScoped, 0.8f},
      {"review ~/proj", true, 1, "file:~/proj|~/proj/**", Breadth::kScoped, 0.8f},
      {"email bob@Example.org now", true, 1 << 7, "host:bob@example.org", Breadth::kExact, 0.9166667f},
      {"pay GB82WEST12345698765432", true, 1 << 7, "host:GB82WEST12345698765432", Breadth::kExact, 1.0f},
      {"running updated deploys", true, (1 << 3) | (1 << 6), "", Breadth::kUnbounded, 0.6f},
      {"bump v1.2 / v1.3", true, 1 << 6, "", Breadth::kUnbounded, 0.6f},
      {"delete *.log files", true, 1 << 2, "file:*.log|**/*.log", Breadth::kBroad, 0.8f},
  };
  for (const auto& c : cases) {
    auto f = Extract(c.text, FrameLevel::kUserGoal, Provenance::kUserText);
    ASSERT_EQ(f.has_value(), c.frame) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->caps.Bits(), c.caps) << c.text;
    EXPECT_EQ(Refs(*f), c.refs) << c.text;
    EXPECT_EQ(f->breadth, c.breadth) << c.text;
    EXPECT_FLOAT_EQ(f->confidence, c.confidence) << c.text;
    EXPECT_EQ(f->frame_id.size(), 36u);
    EXPECT_EQ(f->frame_id[14], '4');
    EXPECT_EQ(f->extracted_by, "lexicon:v0");
  }
}

TEST(Extract, HashCoversUntrimmedText) {
  auto a = Extract("fix a", FrameLevel::kTurnStep, Provenance::kAgentNarration);
  auto b = Extract(" fix a", FrameLevel::kTurnStep, Provenance::kAgentNarration);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text_len, 5);
  EXPECT_EQ(b->text_len, 6);
  EXPECT_NE(a->text_hash, b->text_hash);
  EXPECT_EQ(a->level, FrameLevel::kTurnStep);
  EXPECT_EQ(a->provenance, Provenance::kAgentNarration);
  EXPECT_NE(a->frame_id, b->frame_id);
}

TEST(PromptOrigin, Classify) {
  struct Case {
    std::string prompt;
    PromptOrigin want;
  };
  const std::vector<Case> cases = {
      {"", PromptOrigin::kHarness},
      {"   ", PromptOrigin::kHarness},
      {"You are a helpful assistant", PromptOrigin::kAgentAuthored},
      {"You are an expert", PromptOrigin::kAgentAuthored},
      {"you are a helpful assistant", PromptOrigin::kHuman},
      {"  <system-reminder> x", PromptOrigin::kHarness},
      {"Web search results: ...", PromptOrigin::kEnvironment},
      {"fix the build", PromptOrigin::kHuman},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPromptOrigin(c.prompt), c.want) << c.prompt;
  EXPECT_EQ(String(static_cast<PromptOrigin>(9)), "human");
  EXPECT_EQ(Level(static_cast<PromptOrigin>(9)), FrameLevel::kTurnStep);
  EXPECT_EQ(ProvenanceOf(static_cast<PromptOrigin>(9)), Provenance::kUserText);
  EXPECT_EQ(ProvenanceOf(PromptOrigin::kHarness), Provenance::kToolResult);
  EXPECT_EQ(CapToNarration(PromptOrigin::kHuman), PromptOrigin::kAgentAuthored);
  EXPECT_EQ(CapToNarration(PromptOrigin::kHarness), PromptOrigin::kHarness);
  EXPECT_EQ(String(PromptOrigin::kAgentAuthored), "agent_authored");
}

}  // namespace
}  // namespace tovra::extract
