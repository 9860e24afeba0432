#include "internal/shellwords/depth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::shellwords {
namespace {

TEST(ShellwordsDepth, Table) {
  struct Case {
    std::string text;
    int depth;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"ls -la", 0},
      {"echo '((((('", 0},
      {"echo $'(\\'(('", 0},
      {"echo \\(\\(", 0},
      {"echo $((1+2))", 2},
      {"if true; then ls; fi", 1},
      {"if a; then if b; then c; fi; fi", 2},
      {"while x; do for i in 1; do case y in z) ;; esac; done; done", 3},
      {"x=if; echo if", 0},
      {"( ( ls ) )", 2},
      {"echo \"$(ls \"$(id)\")\"", 2},
      {"echo ${x:-${y}}", 2},
      {"echo `id`", 1},
      {"a[1]=x", 1},
      {"{ ls; }", 1},
      {"# ((((( comment\nls", 0},
      {"echo a#(((", 3},
      // A here-string queues no body; the next line is code.
      {"cat <<<x\n(((", 3},
      // Inside arithmetic "<<" is a shift, not a here-document.
      {"echo $((1<<2\n))\n(", 2},
      // Body brackets count while the body is read and end with it.
      {"cat <<EOF\n((((\nEOF\n(", 4},
      {"cat <<-'E'\n\t{{\n\tE\nls", 2},
      {"cat <<EOF\n((", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(LexicalDepth(c.text), c.depth) << c.text;
}

TEST(ShellwordsDepth, LongFlatTextIsLinear) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "(a);";
  EXPECT_EQ(LexicalDepth(text), 1);
}

}  // namespace
}  // namespace tovra::shellwords
