#include "internal/promptsummary/enrich.h"
#include "internal/promptsummary/field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tovra::promptsummary {
namespace {

using ::testing::ElementsAre;

class MarkMasker final : public Masker {
 public:
  std::string Command(std::string_view line) const override {
    std::string s(line);
    for (auto p = s.find("hunter2"); p != std::string::npos; p = s.find("hunter2")) s.replace(p, 7, "[M]");
    return s;
  }
};

StepsResult Distinct(int n) {
  StepsResult r;
  for (int i = 1; i <= n; ++i) {
    RawStep s;
    s.words = {"echo", fmt::format("s{}", i)};
    r.steps.push_back(s);
  }
  return r;
}

TEST(RenderSteps, ChoosesAtMostEightAndAlwaysTheFocus) {
  const MarkMasker m;
  auto out = RenderSteps(Distinct(20), "", m);
  ASSERT_EQ(out.steps.size(), 8u);
  EXPECT_EQ(out.hidden, 12);
  for (const auto& s : out.steps) EXPECT_EQ(s.gap_before, 0);

  out = RenderSteps(Distinct(20), "S13", m);
  ASSERT_EQ(out.steps.size(), 8u);
  EXPECT_EQ(out.steps[7].text, "echo s13");
  EXPECT_EQ(out.steps[7].gap_before, 5);
  EXPECT_EQ(out.steps[7].span, (std::array<std::int64_t, 2>{5, 8}));
  EXPECT_EQ(out.hidden, 7);

  auto r = Distinct(64);
  r.more = 6;
  r.late = RawStep{1, {"echo", "s67"}, {}, "", {}, {}};
  r.late_from = 2;
  out = RenderSteps(r, "s67", m);
  ASSERT_EQ(out.steps.size(), 8u);
  EXPECT_EQ(out.steps[7].text, "echo s67");
  EXPECT_EQ(out.steps[7].gap_before, 59);
  EXPECT_EQ(out.hidden, 3);
}

TEST(RenderStep, ArgumentsWritesAndHeredoc) {
  const MarkMasker m;
  std::vector<std::string> words = {"ls"};
  for (int i = 0; i < 12; ++i) words.push_back("a");
  auto p = RenderStep(m, 1, words, {}, "", {}, "", {});
  EXPECT_EQ(p.text, "ls a a a a a a a a \u2026");
  EXPECT_TRUE(p.args_cut);
  EXPECT_EQ(p.program, "ls");

  p = RenderStep(m, 1, {"ls", "x", std::string(200, 'y')}, {}, "", {}, "", {});
  EXPECT_EQ(p.text, "ls x \u2026");
  p = RenderStep(m, 1, {"ls", std::string(300, 'y')}, {}, "", {}, "", {});
  EXPECT_EQ(CountRunes(p.text), 160u);
  EXPECT_TRUE(p.text.ends_with("y\u2026"));
  EXPECT_TRUE(p.args_cut);

  p = RenderStep(m, 2, {"make"}, {"in a loop"}, "sudo", {"> a", "> b", "> c", "> d", "> e"}, "< in", {"1", "2", "3", "4", "5"});
  EXPECT_THAT(p.writes, ElementsAre("> a", "> b", "> c", "+2 more"));
  EXPECT_EQ(p.heredoc.size(), 3u);
  EXPECT_EQ(p.heredoc_more, 2);
  EXPECT_TRUE(p.partial);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.origin, "in a loop");

  EXPECT_EQ(RenderStep(m, 1, {"echo", "hunter2"}, {}, "", {}, "", {}).text, "echo [M]");
  EXPECT_EQ(CodeLine("\t\t   x", 72, m), "        x");
}

TEST(PageChecks, WholeAndPageOne) {
  EXPECT_TRUE(Whole(nullptr));
  PresentEnrich tool{.kind = "tool"};
  EXPECT_FALSE(Whole(&tool));
  PresentEnrich shell{.kind = "shell"};
  EXPECT_TRUE(Whole(&shell));
  shell.steps.push_back(PresentStep{.text = "ls -la"});
  shell.steps.push_back(PresentStep{.text = "grep x"});
  EXPECT_TRUE(Page1ShowsAll(&shell, "ls -la | grep x 2>&1"));
  EXPECT_FALSE(Page1ShowsAll(&shell, "ls -la | grep [M]"));
  EXPECT_FALSE(Page1ShowsAll(&shell, "grep x; ls -la"));  // order matters
  for (const char* w : {"2>&1", ">&2", "<&0", ">&-", "<&-", "&&", "|&"}) EXPECT_TRUE(StructuralWord(w)) << w;
  for (const char* w : {">&", ">&x", "2>", "x"}) EXPECT_FALSE(StructuralWord(w)) << w;
}

TEST(EnrichTool, Rows) {
  const MarkMasker m;
  std::string in = "{";
  for (int i = 0; i < 10; ++i) in += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  in += "}";
  auto e = EnrichTool("Custom", in, m);
  EXPECT_EQ(e.fields.size(), 8u);
  EXPECT_EQ(e.fields_more, 2);
  EXPECT_EQ(e.not_shown, "2 more fields not shown.");

  e = EnrichTool("mcp__github", R"({"o":{"a":1,"b":2,"c":3},"l":["x","y"],"e":[],"n":[{"a":1}],"s":"a\nb hunter2"})", m);
  ASSERT_EQ(e.fields.size(), 5u);
  EXPECT_EQ(e.tool_label, "github");
  EXPECT_EQ(e.fields[0].value, "{\u2026} 3 fields");
  EXPECT_TRUE(e.fields[0].nested);
  EXPECT_EQ(e.fields[1].value, "[x, y]");
  EXPECT_EQ(e.fields[2].value, "[]");
  EXPECT_EQ(e.fields[3].value, "[\u2026] 1 item");
  EXPECT_EQ(e.fields[4].value, "a \u23CE b [M]");
  EXPECT_EQ(e.not_shown, "Some values are shortened.");

  e = EnrichTool("T", std::string("{\"") + std::string(50, 'k') + "\":1}", m);
  EXPECT_TRUE(e.fields[0].cut);
  e = EnrichTool("T", R"({"a":1,"b":"cut off)", m);  // broken after the first member
  ASSERT_EQ(e.fields.size(), 1u);
  EXPECT_TRUE(EnrichTool("T", "[1]", m).fields.empty());
}

TEST(EnrichShell, NotShownAndWhyPlain) {
  const MarkMasker m;
  std::string cmd;
  for (int i = 1; i <= 9; ++i) cmd += fmt::format("echo s{}; ", i);
  auto e = EnrichShell(cmd, {}, "", m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->steps.size(), 8u);
  EXPECT_EQ(e->not_shown, "1 more step not shown.");
  e = EnrichShell("ls x", {}, "nowhere", m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->not_shown, "The matched \u201Cnowhere\u201D is past what the steps show.");
  EXPECT_FALSE(EnrichShell("if x", {}, "", m));
  EXPECT_EQ(WhyPlain({"eval_dynamic", "alias_defined"}, true, true),
            "Tovra can't fully read this command: it runs eval on text built while it runs and defines a helper "
            "function and an alias and calls them.");
  EXPECT_EQ(WhyPlain({}, false, false), "");
  EXPECT_TRUE(Empty(nullptr));
}

}  // namespace
}  // namespace tovra::promptsummary
