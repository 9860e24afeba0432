#include "internal/daemon/classify_labels.h"

#include <gtest/gtest.h>

#include "internal/classify/mask.h"

namespace tovra::daemon {
namespace {

const classify::Engine* SharedEngine() {
  static const std::unique_ptr<classify::Engine> engine = [] {
    auto e = classify::NewEngine();
    return e ? std::move(*e) : nullptr;
  }();
  return engine.get();
}

const std::string kToken = "tovin_" + std::string(32, 'Q');
constexpr std::string_view kTokenMask = "[tovra:masked:secret:tovra-install-token]";
constexpr std::string_view kEll = "\xE2\x80\xA6";

TEST(TruncateForLabel, Limits) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", 5, "short"},
      {"longer", 3, std::string(kEll)},
      {"longer", 0, std::string(kEll)},
      {"abcdefgh", 6, "abc" + std::string(kEll)},
      // "é" is two bytes: the cut never splits it.
      {"a\xC3\xA9zzzz", 5, "a" + std::string(kEll)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateForLabel(c.in, c.n), c.want) << c.in << " " << c.n;
    EXPECT_LE(TruncateForLabel(c.in, c.n).size(), std::max<std::size_t>(c.n, 3));
  }
}

TEST(TruncateJSON, CutsAndQuotes) {
  struct Case {
    std::string in;
    std::int64_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 10, ""},
      {R"({"a":1})", 100, R"({"a":1})"},
      {R"({"a":1})", 4, R"("{\"a\"")"},
      {R"({"a":1})", 0, R"("")"},
      {"[1,2]", 2, R"("[1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateJSON(c.in, c.limit), c.want) << c.in;
}

TEST(AsJSONValue, EmptyJSONOrString) {
  EXPECT_EQ(AsJSONValue(""), "");
  EXPECT_EQ(AsJSONValue(R"({"k":[1]})"), R"({"k":[1]})");
  EXPECT_EQ(AsJSONValue("plain text"), R"("plain text")");
}

TEST(ClassifyAndMaskWith, MaskingOnOffAndNothingFound) {
  const classify::Engine* e = SharedEngine();
  ASSERT_NE(e, nullptr);
  {
    LabelMap l;
    auto out = ClassifyAndMaskWith(e, true, &l, {"key " + kToken, "nothing here"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "key " + std::string(kTokenMask));
    EXPECT_EQ(out[1], "nothing here");
    EXPECT_EQ(l["classification_masked"], "1");
    EXPECT_NE(l["classification"].find("tovra-install-token"), std::string::npos) << l["classification"];
    EXPECT_NE(l["classification_max"], "none");
    EXPECT_FALSE(l.contains("classification_masking_disabled"));
  }
  {
    // Masking off: the text goes out unchanged, still classified.
    LabelMap l;
    auto out = ClassifyAndMaskWith(e, false, &l, {"key " + kToken});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "key " + kToken);
    EXPECT_NE(l["classification"].find("tovra-install-token"), std::string::npos);
    EXPECT_EQ(l["classification_masking_disabled"], "1");
    EXPECT_FALSE(l.contains("classification_masked"));
  }
  {
    LabelMap l;
    auto out = ClassifyAndMaskWith(e, true, &l, {"just words"});
    EXPECT_EQ(out, std::vector<std::string>{"just words"});
    EXPECT_EQ(l, (LabelMap{{"classification_max", "none"}}));
  }
  {
    // No engine or no map: unchanged, nothing written.
    LabelMap l;
    EXPECT_EQ(ClassifyAndMaskWith(nullptr, true, &l, {kToken}), std::vector<std::string>{kToken});
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(ClassifyAndMaskWith(e, true, nullptr, {kToken}), std::vector<std::string>{kToken});
  }
}

TEST(MaskContentLabels, CutBlankedUnscannedAndUntouched) {
  const classify::Engine* e = SharedEngine();
  ASSERT_NE(e, nullptr);
  const argvmask::Masker m = argvmask::New(e);
  {
    // 16384 bytes scanned, the last 8192 of the masked text withheld, then
    // the label limit of 2048.
    LabelMap in{{"declared_command", std::string(20000, 'a')}, {"other", "x"}};
    ContentLabelsResult r = MaskContentLabels(e, m, true, in, HookContentLabels());
    EXPECT_EQ(r.labels["declared_command"], std::string(2045, 'a') + std::string(kEll));
    EXPECT_EQ(r.labels["content_window"], "cut");
    EXPECT_EQ(r.labels["content_window_cut"], "1");
    EXPECT_EQ(r.labels["other"], "x");
    EXPECT_EQ(r.cut, 1);
    EXPECT_EQ(r.blanked, 0);
    EXPECT_FALSE(r.failed_closed);
    EXPECT_EQ(in["declared_command"].size(), 20000u);  // the caller's map is untouched
  }
  {
    // A cut value that masking shrinks to 8192 bytes or less is blanked.
    LabelMap in{{"hook_block_reason", "export TOKEN=" + std::string(20000, 'z')}};
    ContentLabelsResult r = MaskContentLabels(e, m, true, in, HookContentLabels());
    EXPECT_EQ(r.labels["hook_block_reason"], std::string(kEll));
    EXPECT_EQ(r.labels["content_window"], "blanked");
    EXPECT_EQ(r.labels["content_window_cut"], "1");
    EXPECT_EQ(r.blanked, 1);
  }
  {
    // Masking off: a plain label goes whole, the unscanned tail is counted.
    LabelMap in{{"cwd", std::string(20000, 'c')}};
    ContentLabelsResult r = MaskContentLabels(e, m, false, in, HookContentLabels());
    EXPECT_EQ(r.labels["cwd"], in["cwd"]);
    EXPECT_EQ(r.labels["classification_unscanned_bytes"], "3616");
    EXPECT_EQ(r.labels["classification_masking_disabled"], "1");
    EXPECT_FALSE(r.labels.contains("content_window"));
  }
  {
    LabelMap in{{"tool", "Bash"}};
    ContentLabelsResult r = MaskContentLabels(e, m, true, in, HookContentLabels());
    EXPECT_EQ(r.labels, in);
  }
}

TEST(MaskContentLabels, CountMismatchAndFailureShipTheMarker) {
  const std::string marker(classify::kRedactionMarker);
  const argvmask::Masker m = argvmask::New(nullptr);
  const LabelMap in{{"cwd", "/home/a"}, {"repo", "r"}, {"tool", "Bash"}};
  {
    LabelClassifier one = [](LabelMap*, const std::vector<std::string>&) { return std::vector<std::string>{"x"}; };
    ContentLabelsResult r = MaskContentLabelsWith(one, m, true, in, HookContentLabels());
    EXPECT_EQ(r.labels["cwd"], marker);
    EXPECT_EQ(r.labels["repo"], marker);
    EXPECT_EQ(r.labels["tool"], "Bash");
  }
  {
    LabelClassifier throws = [](LabelMap*, const std::vector<std::string>&) -> std::vector<std::string> {
      throw std::runtime_error("boom");
    };
    ContentLabelsResult r = MaskContentLabelsWith(throws, m, true, in, HookContentLabels());
    EXPECT_TRUE(r.failed_closed);
    EXPECT_EQ(r.labels["cwd"], marker);
    EXPECT_EQ(r.labels["repo"], marker);
    EXPECT_EQ(r.labels["classification_mask_failed_closed"], "2");
    EXPECT_EQ(r.labels["tool"], "Bash");
  }
}

TEST(StampContentWindow, NothingCutWritesNothing) {
  LabelMap l;
  StampContentWindow(l, 0, 0);
  EXPECT_TRUE(l.empty());
  StampContentWindow(l, 2, 1);
  EXPECT_EQ(l, (LabelMap{{"content_window", "blanked"}, {"content_window_cut", "3"}}));
}

}  // namespace
}  // namespace tovra::daemon

namespace tovra::daemon {
namespace {

TEST(BuildMaskedToolCallEvent, MasksBothAndCuts) {
  const classify::Engine* e = SharedEngine();
  ASSERT_NE(e, nullptr);
  LabelMap l;
  ToolCallContent got;
  cloud::TovraEvent ev = BuildMaskedToolCallEvent(
      e, true, &l, {R"({"token":")" + kToken + R"("})", std::string(20000, 'r')}, [&](const ToolCallContent& c) {
        got = c;
        cloud::TovraEvent out;
        out.arguments = c.arguments;
        return out;
      });
  EXPECT_EQ(got.arguments, R"({"token":")" + std::string(kTokenMask) + R"("})");
  EXPECT_EQ(ev.arguments, got.arguments);
  // Cut to 10240 bytes, no longer JSON: sent as a JSON string.
  EXPECT_EQ(got.result, "\"" + std::string(10240, 'r') + "\"");
  EXPECT_EQ(l["classification_masked"], "1");
}

}  // namespace
}  // namespace tovra::daemon

namespace tovra::daemon {
namespace {

std::vector<std::string> g_losses;
void CountLoss(std::string_view reason) { g_losses.emplace_back(reason); }

TEST(ClassifyAndMaskWith, LossesForFailedClosedAndTruncatedFindings) {
  const classify::Engine* e = SharedEngine();
  ASSERT_NE(e, nullptr);
  g_losses.clear();
  SetClassifyLossHookForTest(&CountLoss);
  std::string many;
  for (int i = 0; i < 80; ++i) many += "user" + std::to_string(i) + "@corp" + std::to_string(i) + ".io ";
  LabelMap l;
  ClassifyAndMaskWith(e, true, &l, {many});
  SetClassifyLossHookForTest(nullptr);
  ASSERT_TRUE(l.contains("classification_truncated")) << l["classification"].size();
  EXPECT_GE(std::stoi(l["classification_truncated"]), 1);
  EXPECT_EQ(std::count(g_losses.begin(), g_losses.end(), "findings_truncated"), 1);
}

}  // namespace
}  // namespace tovra::daemon
