#include "internal/argvmask/quiet.h"

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/brace.h"
#include "internal/argvmask/masker.h"
#include "internal/argvmask/shapes.h"
#include "internal/argvmask/shell_line.h"
#include "internal/argvmask/structural.h"
#include "internal/argvmask/test_values.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;

// Every pass runs while one lives: the reference the proof is checked against.
struct EveryPass {
  EveryPass() { SetEveryPassForTest(true); }
  ~EveryPass() { SetEveryPassForTest(false); }
};

TEST(QuietTest, Lines) {
  struct Case {
    std::string line;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"git status --short", true},
      {"git commit -m \"fix typo\" && git push origin HEAD", true},
      {"grep -rn \"Scan\" internal/ --include='*.cc' | wc -l", true},
      {"for f in $(git diff --name-only); do wc -l \"$f\"; done", true},
      {"pip install -r requirements.txt --index-url https://pypi.org/simple", true},
      {"jq '.dependencies | keys[]' package.json", true},
      // Words the rules key on, also split by quotes, separators or case.
      {"mysql --password=" + Pw(), false},
      {"tool --pa''ss=x", false},
      {"tool --Pass_Word x", false},
      {"docker run -v \"$PWD:/app\" node", true},
      {"tool --pwd x", false},
      {"MYSQL_PWD=x mysql", false},
      {"app myPwd=x", false},
      {"pytest -k 'TestTokenize' tests/", true},
      {"app --token-file f", true},
      {"app --token=x", false},
      {"app --tok\"en\"=x", false},
      {"export GITHUB_TOK\\\nEN=x", false},
      {"curl -H 'Authorization: Basic x'", false},
      {"app --apiKey=x", false},
      {"app --aws-Access-Key x", false},
      {"SENTRY_DSN=x run", false},
      {"git clone https://u:p@h/r", false},
      {"curl https://h/p?sig=x", false},
      {"psql -U admin:x", false},
      {"sshpass -p x ssh h", false},
      {"docker login -p x", false},
      {"redis-cli -a x", false},
      {"curl -b c=x https://h", false},
      {"IFS=x; echo", false},
      {"I'F'S=x", false},
      // Constructs the pass may change without a rule.
      {"echo {a,b}", false},
      {"echo {1..3}", false},
      {"kubectl get pods -o jsonpath='{.items[*].name}'", true},
      {"find . -name x -exec ls {} +", true},
      {"echo $'\\x41'", false},
      {"ls # note", false},
      {"cat <<EOF\nx\nEOF", false},
      {"echo <tovra:masked:argv-flag>", false},
      {"echo 'a' 'b' \"c\"", false},  // six quoting bytes
      {"echo 'a' 'b' \\c", true},     // five
      // Left open at the top: unterminated words and constructs.
      {"echo 'open", false},
      {"echo \"open", false},
      {"echo \"$(open\"", false},
      {"echo `open", false},
      {"(open", false},
      {"echo \\", true},
  };
  for (const auto& c : cases) EXPECT_EQ(QuietLine(c.line, 0), c.quiet) << c.line;
  // At depth 1 a word or construct left open changes nothing.
  EXPECT_TRUE(QuietLine("echo 'open", 1));
  EXPECT_TRUE(QuietLine("(open", 1));
}

TEST(QuietTest, ArgvLooksAcrossArguments) {
  EXPECT_TRUE(QuietArgv({"git", "log", "-n", "20"}));
  EXPECT_FALSE(QuietArgv({"sshpass", "-p", "x"}));
  EXPECT_FALSE(QuietArgv({"mysql", "-px"}));
  EXPECT_FALSE(QuietArgv({"curl", "-b", "c=x"}));
  EXPECT_FALSE(QuietArgv({"tool", "--token", "x"}));
  // Words of two arguments do not join.
  EXPECT_TRUE(QuietArgv({"tool", "--pa", "ss"}));
}

// Whatever the proof calls quiet, every pass it lets the masker skip leaves
// exactly as it was: random texts from pieces of rule words, quotes and shell
// syntax, with a fixed seed.
TEST(QuietTest, QuietTextsAreLeftAsTheyAreByEveryPass) {
  const std::vector<std::string> pieces = {
      " ",      " ",       "a",      "x1",     "git",   "-",      "--",      "-p",     "-u",     "-a",
      "-b",     "=",       ":",      "@",      "://",   "?",      "#",       "/",      "'",      "\"",
      "\\",     "$",       "(",      ")",      "`",     ";",      "|",       "&&",     "\n",     "{",
      "}",      ",",       "<",      ">",      "pa",    "ss",     "word",    "tok",    "en",     "key",
      "api",    "user",    "mysql",  "curl",   "http",  "login",  "sshpass", "IFS",    "Auth",   "Bearer",
      "AWS_",   "SECRET",  "_KEY",   "DSN",    "PWD",   "cookie", "netrc",   "machine", "h.example", "$(",
      "${",     "\\\n",    "\t",     "*",      ".",     "%",      "~",       "Cred",   "ential",  "x-api",
      "Pa",     "SS",      "-P",     "-U",     "[",     "]",      "\xc2\xa0", "\r",    "0",      "!",
      "redis-cli", "docker", "-H",    "proxy",  "Us",    "er",
  };
  std::mt19937 rng(1234567);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 14);
  int quiet_lines = 0, quiet_vectors = 0;
  for (int n = 0; n < 30000; ++n) {
    std::string line;
    std::vector<std::string> argv(1);
    const int k = len(rng);
    for (int j = 0; j < k; ++j) {
      const std::string& p = pieces[pick(rng)];
      line += p;
      if (p == " " && !argv.back().empty()) {
        argv.emplace_back();
      } else {
        argv.back() += p;
      }
    }
    for (int depth : {0, 1, 2, 4, 5, 6}) {
      if (!QuietLine(line, depth)) continue;
      ++quiet_lines;
      EveryPass every;
      EXPECT_FALSE(BraceWidensLine(line)) << line;
      ShellMasked m = MaskShellLine(line, depth);
      EXPECT_FALSE(m.changed) << depth << ": " << line << " -> " << m.line;
      StructuralResult s = Structural({line}, false);
      EXPECT_EQ(s.count, 0) << line;
      EXPECT_EQ(s.args, std::vector<std::string>{line}) << line;
    }
    if (QuietArgv(argv)) {
      ++quiet_vectors;
      EveryPass every;
      WordsResult w = ArgvWords(argv);
      EXPECT_EQ(w.args, argv) << line;
      EXPECT_EQ(w.count, 0) << line;
      EXPECT_EQ(Structural(argv, false).args, argv) << line;
    }
  }
  // The sample must hold enough quiet texts to say something.
  EXPECT_GT(quiet_lines, 3000);
  EXPECT_GT(quiet_vectors, 3000);
}

// Every name the rule tables hold, in the forms rules read (an assignment, an
// option with its value, a header, a camel-case key, a query key, a program
// with its short option): whatever the proof calls quiet, the passes leave as
// it is. A name added to a table without teaching the proof fails here.
TEST(QuietTest, EveryTableNameInEveryForm) {
  std::vector<std::string> names;
  for (std::string_view n : ShapeNames()) names.emplace_back(n);
  for (std::string_view n : StructuralNames()) names.emplace_back(n);
  ASSERT_GT(names.size(), 80u);
  const std::vector<std::string> forms = {
      "{}=v1",         "x{}=v1",      "--{} v1",         "--{}=v1",       "-{} v1",       "/{}:v1",
      "{}: v1",        "\"{}\": \"v1\"", "a.{}=v1",        "-H '{}: v1'",    "-H {} v1",     "{} v1",
      "https://h/p?{}=v1", "{} -p v1",  "{} -a v1",        "{} -b v1",      "{} login -p v1", "{} -u a:b",
      "my{}=v1",       "{}_X=v1",     "x-{} v1",         "--x-{} v1",     "'{}'=v1",      "{}1=v1",
  };
  auto camel = [](std::string n) {
    std::string out;
    bool up = true;
    for (char c : n) {
      if (c == '_' || c == '-') {
        up = true;
        continue;
      }
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                       : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      up = false;
    }
    return out;
  };
  int checked = 0;
  for (const std::string& name : names) {
    for (const std::string& n : {name, camel(name), std::string("my") + camel(name)}) {
      for (const std::string& f : forms) {
        std::string line = f;
        line.replace(line.find("{}"), 2, n);
        for (int depth : {0, 1}) {
          if (!QuietLine(line, depth)) continue;
          ++checked;
          EveryPass every;
          EXPECT_FALSE(MaskShellLine(line, depth).changed) << line;
          EXPECT_EQ(Structural({line}, false).count, 0) << line;
        }
        std::vector<std::string> argv;
        std::size_t from = 0;
        for (std::size_t sp; (sp = line.find(' ', from)) != std::string::npos; from = sp + 1)
          argv.push_back(line.substr(from, sp - from));
        argv.push_back(line.substr(from));
        if (QuietArgv(argv)) {
          ++checked;
          EveryPass every;
          EXPECT_EQ(ArgvWords(argv).args, argv) << line;
        }
        if (QuietArgv({line})) {
          EveryPass every;
          EXPECT_EQ(ArgvWords({line}).args, std::vector<std::string>{line}) << line;
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// The masker answers byte for byte as it does with every pass run, for
// Command, Script and Argv: random texts as above and the table's lines.
TEST(QuietTest, TheMaskerAnswersAsWithEveryPass) {
  const std::vector<std::string> pieces = {
      " ", " ", "git", "-m", "\"fix typo\"", "'*.cc'", "|", "&&", "--password", "=", Pw(), "x", "https://",
      "u:", "@h/r", "$HOME", "\"$PWD:/app\"", "-u", "a:b", "TOKEN", "_KEY=", "{a,b}", "`", "(", ")", "\\", "'",
      "\"", "#", "\n", "mysql", "-p", "Authorization: Bearer", "ls", "-la", "docker", "login",
  };
  std::mt19937 rng(424242);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 12);
  const Masker m;
  int quiet = 0;
  for (int n = 0; n < 10000; ++n) {
    std::string line;
    for (int j = len(rng); j > 0; --j) line += pieces[pick(rng)];
    std::vector<std::string> argv;
    std::size_t from = 0;
    for (std::size_t sp; (sp = line.find(' ', from)) != std::string::npos; from = sp + 1)
      argv.push_back(line.substr(from, sp - from));
    argv.push_back(line.substr(from));
    quiet += QuietLine(line, 0) ? 1 : 0;
    const std::string cmd = m.Command(line), script = m.Script(line);
    const Result vec = m.Argv(argv);
    EveryPass every;
    EXPECT_EQ(cmd, m.Command(line)) << line;
    EXPECT_EQ(script, m.Script(line)) << line;
    const Result want = m.Argv(argv);
    EXPECT_EQ(vec.args, want.args) << line;
    EXPECT_EQ(vec.structural, want.structural) << line;
  }
  EXPECT_GT(quiet, 500);
}

}  // namespace
}  // namespace tovra::argvmask
