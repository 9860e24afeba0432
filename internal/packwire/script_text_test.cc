#include "internal/packwire/script_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/hosts.h"
#include "internal/packwire/literal_prefix.h"

namespace tovra::packwire {
namespace {

using Strings = std::vector<std::string>;

TEST(ScriptBodies, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool nested;
    Strings want;
  };
  const std::string heredoc_in_c = "bash -c 'cat <<EOF\ncurl x.corp.example\nEOF\n'";
  const std::vector<Case> cases = {
      {"unquoted heredoc keeps an expansion's source", "cat <<EOF\necho $HOME\nEOF\n", false, {"echo $HOME\n"}},
      {"quoted heredoc is taken unchanged", "cat <<'EOF'\na\\$b \\q\nEOF\n", false, {"a\\$b \\q\n"}},
      {"unquoted heredoc unescapes", "cat <<EOF\na\\$b \\q c\\\nd\nEOF\n", false, {"a$b \\q cd\n"}},
      {"here-string", "bash <<< 'curl x.corp.example'", false, {"curl x.corp.example"}},
      {"heredoc inside bash -c, nested", heredoc_in_c, true, {"curl x.corp.example\n"}},
      {"heredoc inside bash -c, not nested", heredoc_in_c, false, {}},
      {"statements before an error are walked", "cat <<< a; if", false, {"a"}},
      {"no body", "echo ok", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScriptBodies(c.text, c.nested, 0), c.want) << c.name;
  }
}

TEST(ScriptText, SizeLimitAndStatementsBeforeError) {
  std::string at_limit(65536, ' ');
  at_limit.replace(0, 4, "echo");
  EXPECT_TRUE(ParseScript(at_limit).ok);
  EXPECT_FALSE(ParseScript(at_limit + " ").ok);
  EXPECT_EQ(StatementsBeforeError("echo ok; if"), "echo ok");
  EXPECT_EQ(StatementsBeforeError("echo ok"), std::nullopt);
  EXPECT_EQ(StatementsBeforeError("if"), std::nullopt);
}

TEST(ScriptText, Unescaping) {
  EXPECT_EQ(UnescapeLit("a\\\"b\\q", true), "a\"b\\q");
  EXPECT_EQ(UnescapeLit("a\\q", false), "aq");
  EXPECT_EQ(UnescapeLit("a\\", false), "a\\");
  EXPECT_EQ(HeredocUnescape("\\$x \\q \\\\ \\`"), "$x \\q \\ `");
  EXPECT_EQ(HeredocUnescape("a\\\nb\\"), "ab\\");
}

// The copies are told by the argument vectors the analyser reads from them.
TEST(RewriteLiteralPrefixes, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool nested;
    std::vector<Strings> want;  // empty: no copy
  };
  const std::vector<Case> cases = {
      {"port variable", "curl api.corp.example:$PORT", false, {{"curl", "api.corp.example:"}}},
      {"host goes on after a dot", "curl https://api.$X", false, {}},
      {"no dot in the prefix", "curl https://api-$X.corp.example", false, {}},
      {"program after a variable", "$TOOLS/curl x.corp.example", false, {{"curl", "x.corp.example"}}},
      {"program word of a variable alone", "$CURL x", false, {}},
      {"nothing after the last slash", "${DIR}/ x", false, {}},
      {"no dynamic word", "curl x.corp.example", false, {}},
      {"nested script", "bash -c 'curl api.corp.example:$PORT'", true, {{"bash", "-c", "curl api.corp.example:"}}},
      {"nested script, not nested", "bash -c 'curl api.corp.example:$PORT'", false, {}},
      {"nested script without a blank", "bash -c 'curl.x:$P'", true, {}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> copy = RewriteLiteralPrefixes(c.text, c.nested, 0);
    if (c.want.empty()) {
      EXPECT_FALSE(copy.has_value()) << c.name << ": " << copy.value_or("");
      continue;
    }
    ASSERT_TRUE(copy.has_value()) << c.name;
    std::vector<Strings> got = ReadArgvs(*copy).vectors;
    if (got.size() > c.want.size()) got.resize(c.want.size());
    EXPECT_EQ(got, c.want) << c.name << ": " << *copy;
  }
}

TEST(RewriteLiteralPrefixes, RequotesAScriptHoldingAQuote) {
  shellsyntax::Program prog;
  std::vector<shellsyntax::Node*> parts = QuotedWordParts(prog, "echo 'a' \"$b\" \\ `c`");
  ASSERT_EQ(parts.size(), 1u);
  const auto* dq = shellsyntax::As<shellsyntax::DblQuoted>(parts[0]);
  ASSERT_NE(dq, nullptr);
  EXPECT_EQ(shellsyntax::As<shellsyntax::Lit>(dq->parts[0])->value, "echo 'a' \\\"\\$b\\\" \\\\ \\`c\\`");
  parts = QuotedWordParts(prog, "plain $x");
  EXPECT_EQ(shellsyntax::As<shellsyntax::SglQuoted>(parts[0])->value, "plain $x");
  // The whole rewrite of such a script reads back: the nested curl is cut.
  const std::optional<std::string> copy =
      RewriteLiteralPrefixes("bash -c \"echo 'q'; curl api.corp.example:\\$PORT\"", true, 0);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->find("api.corp.example:"), std::string::npos) << *copy;
  EXPECT_EQ(copy->find("$PORT"), std::string::npos) << *copy;
}

TEST(AuthorityComplete, Edges) {
  auto complete = [](std::string_view word) {
    shellsyntax::Program prog;
    shellsyntax::Lit lit;
    lit.value = word;
    shellsyntax::Node* parts[] = {&lit};
    return AuthorityComplete(parts);
  };
  EXPECT_TRUE(complete("api.corp.example:"));
  EXPECT_FALSE(complete("https://api."));
  EXPECT_FALSE(complete("x.corp-"));
  EXPECT_TRUE(complete("https://api.corp.example/p."));
  EXPECT_TRUE(complete("https:"));
  EXPECT_TRUE(complete(""));
}

}  // namespace
}  // namespace tovra::packwire
