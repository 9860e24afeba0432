#include "internal/packwire/script_file.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/pack_for_test.h"

namespace tovra::packwire {
namespace {

using namespace testing;

ScriptFile Body(std::string rel, std::string text) {
  ScriptFile f;
  f.rel_path = std::move(rel);
  const shellwords::Result r = shellwords::Parse(text, {.on_calling_thread = true});
  f.text = std::move(text);
  f.words = r.words;
  f.opaque = r.opaque;
  f.status = r.status;
  return f;
}

Match Words(WordPattern clause) {
  Match m;
  m.command_words = {std::move(clause)};
  return m;
}

TEST(EvaluateScriptFile, CappedAndFailedBodies) {
  const Pack pack = TestPack({TestRule("r", Words(TestClause({"curl"})))});
  for (const auto& [status, cls] : std::vector<std::pair<std::string, std::string>>{
           {"capped", "parse_capped"}, {"parse_failed", "parse_failed"}, {"none", "parse_failed"}}) {
    ScriptFile f;
    f.status = status;
    const ScriptFileResult r = EvaluateScriptFile(kTestNow, pack, ShellEvent("./x.sh"), f);
    EXPECT_FALSE(r.evaluated);
    EXPECT_TRUE(r.findings.empty());
    EXPECT_EQ(r.dropped.size(), 4u);
    EXPECT_EQ(r.dropped.at(cls), 1) << status;
  }
}

TEST(EvaluateScriptFile, FindingsLinesOriginsAndDrops) {
  Match contains;
  contains.command_contains = {"curl"};
  Match with_tools = Words(TestClause({"rm"}));
  with_tools.tools = {"Bash"};
  Match other_tool = Words(TestClause({"rm"}));
  other_tool.tools = {"Write"};
  const Pack pack = TestPack({
      TestRule("b.curl", Words(TestClause({"curl"}, {"--upload-file"}))),
      TestRule("a.rm", with_tools),
      TestRule("c.contains", contains),
      TestRule("d.other", other_tool),
      TestRule("e.dyn", Words(TestClause({"scp"}, {"*.pem"}))),
      TestRule("f.opaque", Words(TestClause({"never-there"}))),
  });
  const std::string text =
      "#!/bin/sh\n# curl --upload-file in a comment\necho start\ncurl --upload-file x.tar https://h\n"
      "rm -rf /tmp/x\nscp $KEY host:\neval \"$CODE\"\n";
  const ScriptFileResult r = EvaluateScriptFile(kTestNow, pack, ShellEvent("sh deploy.sh"), Body("deploy.sh", text));
  EXPECT_TRUE(r.evaluated);
  EXPECT_EQ(r.not_applicable, Strings{"c.contains"});
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].finding.rule_id, "a.rm");  // rule-id order, not line order
  EXPECT_EQ(r.findings[0].line, 5);
  EXPECT_EQ(r.findings[0].origin, "deploy.sh:5");
  EXPECT_EQ(r.findings[0].finding.matched_on, (Strings{"tool", "script_file:command_words"}));
  EXPECT_EQ(r.findings[1].finding.rule_id, "b.curl");
  EXPECT_EQ(r.findings[1].command, (Strings{"curl", "--upload-file", "x.tar", "https://h"}));
  EXPECT_EQ(r.findings[1].line, 4);
  EXPECT_EQ(r.findings[1].finding.reason, "");
  EXPECT_TRUE(IsScriptFileMatch(r.findings[1].finding.matched_on[0]));
  EXPECT_EQ(r.dropped.at("body_dyn"), 1);      // scp with a dynamic argument
  EXPECT_EQ(r.dropped.at("parse_opaque"), 1);  // only the opaque eval escalates
}

TEST(EvaluateScriptFile, LineZeroAndEmptyPath) {
  const Pack pack = TestPack({TestRule("r", Words(TestClause({"curl"}, {"--data"}))), TestRule("p", Match())});
  // The tokens stand on one line only in a comment, or over a continued line.
  const ScriptFileResult r =
      EvaluateScriptFile(kTestNow, pack, ShellEvent("x"), Body("", "# curl --data\ncurl \\\n  --data x\n"));
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].line, 0);
  EXPECT_EQ(r.findings[0].origin, ":?");
  EXPECT_EQ(r.not_applicable, Strings{"p"});
  EXPECT_EQ(ScriptFileLine("a\n  # b c\nB C\n", {"b", "c"}), 3);
  EXPECT_EQ(ScriptFileLine("a\n", {"", std::string(kDynArg)}), 0);
}

TEST(ScriptFileLiteral, Table) {
  EXPECT_EQ(ScriptFileLiteral({"pipeline"}).tags, Strings{"script_file:pipeline"});
  EXPECT_EQ(ScriptFileLiteral({"command_words:dyn"}).drop_class, "body_dyn");
  EXPECT_EQ(ScriptFileLiteral({"command_words:dyn-recorded:args_any"}).drop_class, "body_dyn");
  EXPECT_EQ(ScriptFileLiteral({"tool", "command_words:opaque:eval_dynamic"}).drop_class, "parse_opaque");
  EXPECT_EQ(ScriptFileLiteral({"tool"}).drop_class, "parse_opaque");
  EXPECT_EQ(ScriptFileLiteral({"tool_type:unclassified", "command_words"}).drop_class, "parse_opaque");
}

}  // namespace
}  // namespace tovra::packwire

namespace tovra::packwire {
namespace {

using namespace testing;

// The matched command is searched over one context whose words vary; it
// must name what evaluating a one-rule pack over each word alone names.
TEST(EvaluateScriptFile, MatchedCommandAsOneRulePacks) {
  std::vector<Rule> rules;
  for (int i = 0; i < 12; ++i) {
    Match m;
    m.command_words = {TestClause({i % 2 ? "curl" : "rm"}, {i % 3 ? "-*" : "*"})};
    if (i % 4 == 0) m.tools = {"Bash"};
    rules.push_back(TestRule("r" + std::to_string(i), m));
  }
  WordPattern a = TestClause({"curl"});
  WordPattern b = TestClause({"sh"});
  Match pipe;
  pipe.pipeline = {a, b};
  rules.push_back(TestRule("pipe", pipe));
  const Pack pack = TestPack(rules);
  const std::string text = "echo a\nrm x\ncurl -s h | sh\nrm -rf /tmp/y\ncurl -o f $URL\n";
  const ScriptFile body = [&] {
    ScriptFile f;
    f.rel_path = "s.sh";
    const shellwords::Result r = shellwords::Parse(text, {.on_calling_thread = true});
    f.text = text;
    f.words = r.words;
    f.opaque = r.opaque;
    f.status = r.status;
    return f;
  }();
  const Event hook = ShellEvent("sh s.sh");
  const ScriptFileResult got = EvaluateScriptFile(kTestNow, pack, hook, body);
  ASSERT_FALSE(got.findings.empty());
  Event script;
  script.tool_name = hook.tool_name;
  script.declared_command = body.rel_path;
  script.shell_opaque = body.opaque;
  script.command_words_status = body.status;
  for (const ScriptFileFinding& f : got.findings) {
    const Rule& rule = *std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == f.finding.rule_id; });
    Pack one;
    one.schema = std::string(kSchema);
    one.mode = "shadow";
    one.rules = {rule};
    Strings want;
    std::vector<std::vector<hookwire::CommandWord>> candidates;
    if (!rule.match.pipeline.empty()) {
      for (const Pipeline& p : PipesOf(body.words)) {
        std::vector<hookwire::CommandWord> words;
        for (const Stage& s : p) {
          for (const hookwire::CommandWord* w : s) words.push_back(*w);
        }
        candidates.push_back(words);
      }
    } else {
      for (const hookwire::CommandWord& w : body.words) candidates.push_back({w});
    }
    for (const auto& words : candidates) {
      script.command_words = words;
      const EvalResult r = Evaluate(one, script, kTestNow);
      if (!r.findings.empty() && ScriptFileLiteral(r.findings[0].matched_on).drop_class.empty()) {
        want = {words[0].prog};
        want.insert(want.end(), words[0].argv.begin(), words[0].argv.end());
        break;
      }
    }
    EXPECT_EQ(f.command, want) << f.finding.rule_id;
  }
}

}  // namespace
}  // namespace tovra::packwire
