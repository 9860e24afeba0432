#include "internal/argvmask/structural.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/masker.h"
#include "internal/argvmask/test_values.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;
using testing::T;
using testing::Tk;

struct VectorCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> want;
  int count;
};

std::vector<VectorCase> VectorCases() {
  const std::string pw = Pw();
  const std::string tk = Tk();
  return {
      {"long option with =", {"mysql", "--db-password=" + pw}, {"mysql", "--db-password=" + T("flag")}, 1},
      {"windows switch", {"tool", "/Password:" + pw}, {"tool", "/Password:" + T("flag")}, 1},
      {"option then value", {"tool", "--password", pw}, {"tool", "--password", T("flag")}, 1},
      {"option then option", {"tool", "--password", "--verbose"}, {"tool", "--password", "--verbose"}, 0},
      {"already a marker", {"tool", "--password=" + T("flag")}, {"tool", "--password=" + T("flag")}, 0},
      {"passwords is no flag", {"tool", "--passwords=" + pw}, {"tool", "--passwords=" + pw}, 0},
      {"-u user:password", {"curl", "-u", "alice:" + pw}, {"curl", "-u", "alice:" + T("userpass")}, 1},
      {"-u user only", {"curl", "-u", "alice"}, {"curl", "-u", "alice"}, 0},
      {"-u empty password", {"curl", "-u", "alice:"}, {"curl", "-u", "alice:"}, 0},
      {"--user=", {"curl", "--user=alice:" + pw}, {"curl", "--user=alice:" + T("userpass")}, 1},
      {"mysql -p attached", {"mysql", "-uroot", "-p" + pw}, {"mysql", "-uroot", "-p" + T("mysql-p")}, 1},
      {"-p without mysql", {"tool", "-p" + pw}, {"tool", "-p" + pw}, 0},
      {"docker run port", {"docker", "run", "-p", "8080:80", "img"}, {"docker", "run", "-p", "8080:80", "img"}, 0},
      {"docker login -p", {"docker", "login", "-p", pw, "reg"}, {"docker", "login", "-p", T("flag"), "reg"}, 1},
      {"sshpass -p", {"sshpass", "-p", pw, "ssh", "h"}, {"sshpass", "-p", T("flag"), "ssh", "h"}, 1},
      {"redis-cli -a", {"redis-cli", "-a", pw, "ping"}, {"redis-cli", "-a", T("flag"), "ping"}, 1},
      {"redis-cli -a attached", {"redis-cli", "-a" + pw}, {"redis-cli", "-a" + T("flag")}, 1},
      {"http -a userpass", {"http", "-a", "bob:" + pw, "x.io"}, {"http", "-a", "bob:" + T("userpass"), "x.io"}, 1},
      {"curl -b cookie", {"curl", "-b", "sid=" + tk, "https://x"}, {"curl", "-b", T("flag"), "https://x"}, 1},
      {"header with scheme",
       {"curl", "-H", "Authorization: Bearer " + tk},
       {"curl", "-H", "Authorization: Bearer " + T("header")},
       1},
      {"header value with blanks is one value",
       {"curl", "-H", "X-Api-Key:" + tk + " more"},
       {"curl", "-H", "X-Api-Key:" + T("header")},
       1},
      {"sensitive assignment", {"env", "GITHUB_TOKEN=" + tk}, {"env", "GITHUB_TOKEN=" + T("env")}, 1},
      {"suffix assignment", {"env", "MY_SERVICE_TOKEN=" + tk}, {"env", "MY_SERVICE_TOKEN=" + T("env")}, 1},
      {"harmless assignment", {"env", "PATH=/usr/bin"}, {"env", "PATH=/usr/bin"}, 0},
      {"property", {"java", "-Dapp.db.password=" + pw}, {"java", "-Dapp.db.password=" + T("kv")}, 1},
      {"camel member", {"tool", "dbPassword=" + pw}, {"tool", "dbPassword=" + T("kv")}, 1},
      {"colon form", {"tool", "api_key:" + pw}, {"tool", "api_key:" + T("kv")}, 1},
      {"url userinfo",
       {"git", "clone", "https://bob:" + pw + "@git.example/x.git"},
       {"git", "clone", "https://bob:" + T("userinfo") + "@git.example/x.git"},
       1},
      {"whole argument flag value", {"tool", "--token=" + tk + " and more"}, {"tool", "--token=" + T("flag")}, 1},
      {"blanks kept around whole values",
       {"tool", "  --token=" + tk + "\t x  "},
       {"tool", "  --token=" + T("flag") + "  "},
       1},
      {"nothing to mask", {"ls", "-la", "/tmp"}, {"ls", "-la", "/tmp"}, 0},
  };
}

TEST(StructuralTest, VectorRules) {
  for (const VectorCase& c : VectorCases()) {
    StructuralResult r = Structural(c.in, true);
    EXPECT_EQ(r.args, c.want) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    // A masked vector settles: nothing more is masked or counted.
    StructuralResult again = Structural(r.args, true);
    EXPECT_EQ(again.args, r.args) << c.name;
    EXPECT_EQ(again.count, 0) << c.name;
  }
}

TEST(StructuralTest, LineRulesKeepLayout) {
  const std::string pw = Pw();
  const std::string tk = Tk();
  struct Case {
    const char* name;
    std::string in, want;
    int count;
  };
  const std::vector<Case> cases = {
      {"flag and blanks", "tool  --password\t" + pw + "\n  next", "tool  --password\t" + T("flag") + "\n  next", 1},
      {"userpass", "curl -u alice:" + pw + " x", "curl -u alice:" + T("userpass") + " x", 1},
      {"mysql -p", "mysql -uroot -p" + pw + " db", "mysql -uroot -p" + T("mysql-p") + " db", 1},
      {"docker login", "docker login -p " + pw + " reg", "docker login -p " + T("flag") + " reg", 1},
      {"docker run", "docker run -p 8080:80 img", "docker run -p 8080:80 img", 0},
      {"header words", "curl -H 'Authorization: Bearer " + tk + "' -d x",
       "curl -H 'Authorization: Bearer " + T("header") + "' -d x", 1},
      {"header walk stops at new line", "Authorization: Bearer\n" + tk, "Authorization: Bearer\n" + tk, 0},
      {"env", "GITHUB_TOKEN=" + tk + " gh pr list", "GITHUB_TOKEN=" + T("env") + " gh pr list", 1},
      {"netrc", "machine h login bob password " + pw, "machine h login bob password " + T("kv"), 1},
      {"yaml key", "  api_key:   " + pw + "\n", "  api_key:   " + T("kv") + "\n", 1},
      {"key colon value words", "password : " + pw, "password : " + T("kv"), 1},
      {"query", "curl https://h/p?token=" + tk, "curl https://h/p?token=" + T("query"), 1},
  };
  for (const Case& c : cases) {
    StructuralResult r = Structural({c.in}, false);
    ASSERT_EQ(r.args.size(), 1u);
    EXPECT_EQ(r.args[0], c.want) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    StructuralResult again = Structural(r.args, false);
    EXPECT_EQ(again.args, r.args) << c.name;
    EXPECT_EQ(again.count, 0) << c.name;
  }
}

TEST(StructuralTest, VectorRulesThroughTheMasker) {
  Masker m;  // structural rules only
  for (const VectorCase& c : VectorCases()) {
    Result r = m.Argv(c.in);
    EXPECT_EQ(r.args, c.want) << c.name;
    EXPECT_EQ(r.structural, c.count) << c.name;
    EXPECT_FALSE(r.failed_closed) << c.name;
  }
}

}  // namespace
}  // namespace tovra::argvmask
