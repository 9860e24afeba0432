#include "internal/shellwords/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/shellwords/record_walk.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

RecordOptions Slow() { return RecordOptions{.timeout = std::chrono::seconds(20)}; }

// A compact text of one segment: depth chain pipe wrap prog pos flags args redir.
std::string Show(const Segment& s) {
  auto list = [](const Strings& l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) out += (i ? "," : "") + l[i];
    return out + "]";
  };
  std::string args = "[";
  for (size_t i = 0; i < s.args.size(); ++i) {
    args += (i ? "," : "") + s.args[i].role + "/" + s.args[i].mask + "/" + s.args[i].len;
  }
  args += "]";
  std::string redir = "[";
  for (size_t i = 0; i < s.redir.size(); ++i) {
    redir += (i ? "," : "") + s.redir[i].op + "/" + s.redir[i].role;
  }
  redir += "]";
  return std::to_string(s.depth) + " " + s.chain + " " + std::to_string(s.pipe) + " " +
         list(s.wrap) + " " + s.prog + " " + list(s.pos) + " " + list(s.flags) + " " + args +
         " " + redir;
}

Strings ShowAll(const CommandRecord& r) {
  Strings out;
  for (const Segment& s : r.segs) out.push_back(Show(s));
  return out;
}

TEST(ShellwordsRecord, ExactEncoding) {
  CommandRecord r = Record("git commit -m \"fix typo\" >/dev/null", Slow());
  EXPECT_EQ(Encode(r),
            R"({"v":1,"parser":"sw1-sh3.14.1","status":"ok","segs":[{"depth":0,"chain":"none",)"
            R"("pipe":0,"wrap":[],"prog":"git","pos":["commit"],"flags":["-m"],"args":[{"role":)"
            R"("literal","mask":"none","len":"s"}],"redir":[{"op":"\u003e","role":"devnull"}]}],)"
            R"("eff":[],"opaque":0})");
  CommandRecord empty = Record("   \n", Slow());
  EXPECT_EQ(Encode(empty),
            R"({"v":1,"parser":"sw1-sh3.14.1","status":"absent","segs":[],"eff":[],"opaque":0})");
  CommandRecord chained = Record("a && b", Slow());
  chained.eff = {"net<&>"};
  chained.trunc = true;
  EXPECT_EQ(Encode(chained),
            R"({"v":1,"parser":"sw1-sh3.14.1","status":"ok","segs":[{"depth":0,"chain":"none",)"
            R"("pipe":0,"wrap":[],"prog":"a","pos":[],"flags":[],"args":[],"redir":[]},)"
            R"({"depth":0,"chain":"\u0026\u0026","pipe":0,"wrap":[],"prog":"b","pos":[],)"
            R"("flags":[],"args":[],"redir":[]}],"eff":["net\u003c\u0026\u003e"],"opaque":0,)"
            R"("trunc":true})");
}

TEST(ShellwordsRecord, Segments) {
  struct Case {
    std::string text;
    Strings segs;
  };
  const std::vector<Case> cases = {
      {"sudo -u root apt install x", {"0 none 0 [sudo] apt [install,x] [] [] []"}},
      {"aws-vault exec prof -- make", {"0 none 0 [aws-vault] make [] [] [] []"}},
      {"op run --env-file .env -- make", {"0 none 0 [op] make [] [] [] []"}},
      {"env -u HOME A=1 nice -n 5 timeout -s KILL 10 make",
       {"0 none 0 [env,nice,timeout] make [] [] [] []"}},
      {"taskset 0x3 ls", {"0 none 0 [taskset] ls [] [] [] []"}},
      {"doppler run -p proj -c cfg -- node", {"0 none 0 [doppler] node [] [] [] []"}},
      {"a && b || c", {"0 none 0 [] a [] [] [] []", "0 && 0 [] b [] [] [] []",
                       "0 || 0 [] c [] [] [] []"}},
      {"a | b | c", {"0 none 1 [] a [] [] [] []", "0 | 2 [] b [] [] [] []",
                     "0 | 3 [] c [] [] [] []"}},
      {"a; b", {"0 none 0 [] a [] [] [] []", "0 ; 0 [] b [] [] [] []"}},
      {"x && y | z", {"0 none 0 [] x [] [] [] []", "0 && 1 [] y [] [] [] []",
                      "0 | 2 [] z [] [] [] []"}},
      {"echo $(whoami)", {"1 none 0 [] whoami [] [] [] []",
                          "0 none 0 [] echo [] [] [literal/none/m] []"}},
      {"a | echo $(b)", {"0 none 1 [] a [] [] [] []", "1 none 0 [] b [] [] [] []",
                         "0 | 2 [] echo [] [] [literal/none/s] []"}},
      {"time make", {}},
      {"export X=1", {}},
      {"export X=$(id)", {"1 none 0 [] id [] [] [] []"}},
      {"( ls ); f() { rm x; }", {"1 none 0 [] ls [] [] [] []", "1 ; 0 [] rm [x] [] [] []"}},
      {"if a; then b; elif c; then d; else e; fi",
       {"0 none 0 [] a [] [] [] []", "0 none 0 [] b [] [] [] []", "0 none 0 [] c [] [] [] []",
        "0 none 0 [] d [] [] [] []", "0 none 0 [] e [] [] [] []"}},
      {"if a; b; then c; fi", {"0 none 0 [] a [] [] [] []", "0 ; 0 [] b [] [] [] []",
                               "0 none 0 [] c [] [] [] []"}},
      {"for i in $(seq 3); do echo $i; done", {"0 none 0 [] echo [] [] [literal/none/s] []"}},
      {"ls -la", {"0 none 0 [] ls [] [-la] [] []"}},
      {"gcc -Wall", {"0 none 0 [] gcc [] [-W] [literal/none/s] []"}},
      {"curl --header=x", {"0 none 0 [] curl [] [--header] [literal/none/s] []"}},
      {"tar -xzf archive.tar.gz", {"0 none 0 [] tar [] [-x] [literal/none/s,path/none/m] []"}},
      {"/usr/local/bin/node app", {"0 none 0 [] node [app] [] [] []"}},
      {"$CMD arg", {"0 none 0 []  [arg] [] [] []"}},
      {"\"$CMD\" -x $y", {"0 none 0 []  [] [-x] [literal/none/s] []"}},
      {"x 'a b' ~/f 42 4.2 10.0.0.1:8080 https://e.com/p '*.c' -5",
       {"0 none 0 [] x [] [] [literal/none/s,path/none/s,number/none/s,path/none/s,"
        "host/none/m,url/none/m,glob/none/s,number/none/s] []"}},
      {"cmd -- --=x", {"0 none 0 [] cmd [] [] [literal/none/s,literal/none/s,literal/none/s] []"}},
      {"cat 2>&1 <<<x > out.txt <in 3</dev/null {v}>&-",
       {"0 none 0 [] cat [] [] [] [2>&/fd,<<</literal,>/path,</path,3</devnull,{fd}>&/fd]"}},
      {"cat <<EOF\n$(id)\nEOF", {"0 none 0 [] cat [] [] [] [<</literal]"}},
      {"echo >$(mktemp)", {"2 none 0 [] mktemp [] [] [] []", "0 none 0 [] echo [] [] [] [>/path]"}},
      {"diff <(ls a) b", {"1 none 0 [] ls [a] [] [] []",
                          "0 none 0 [] diff [] [] [literal/none/s,literal/none/s] []"}},
  };
  for (const Case& c : cases) {
    CommandRecord r = Record(c.text, Slow());
    EXPECT_EQ(ShowAll(r), c.segs) << c.text;
  }
}

TEST(ShellwordsRecord, Statuses) {
  struct Case {
    std::string text;
    std::string status;
    int opaque;
  };
  std::string many;
  for (int i = 0; i < 600; ++i) many += "a;";
  const std::vector<Case> cases = {
      {"", "absent", 0},
      {" \t", "absent", 0},
      {"ls", "ok", 0},
      {"x=1", "ok", 0},
      {"if then", "unparsable", 1},
      {std::string(70000, 'a'), "unparsable", 1},
      {many, "unparsable", 1},
      {"$CMD", "partial", 1},
      {"echo aGk= | base64 -d | sh", "opaque_interpreter", 2},
  };
  for (const Case& c : cases) {
    CommandRecord r = Record(c.text, Slow());
    EXPECT_EQ(r.status, c.status) << c.text.substr(0, 40);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 40);
    if (c.status == "unparsable" || c.status == "absent") {
      EXPECT_TRUE(r.segs.empty());
    }
    auto [status, n] = RecordStatus(c.text);
    EXPECT_EQ(status, c.status) << c.text.substr(0, 40);
    EXPECT_EQ(n, c.opaque) << c.text.substr(0, 40);
  }
}

TEST(ShellwordsRecord, SecretsFromTheMaskerAndMarkers) {
  RecordOptions opt = Slow();
  opt.mask = [](std::string_view w) -> std::string {
    if (w == "ghp_secret") return "[tovra:masked:github-token]";
    if (w == "hidden") return "***";
    return std::string(w);
  };
  CommandRecord r = Record("curl ghp_secret hidden", opt);
  // hidden is changed by the masker, so it is no operand text.
  EXPECT_EQ(ShowAll(r), Strings{"0 none 0 [] curl [] [] [secret/github-token/m,literal/none/s] []"});

  CommandRecord hidden_prog = Record("hidden x", opt);
  EXPECT_EQ(ShowAll(hidden_prog), Strings{"0 none 0 []  [x] [] [] []"});

  CommandRecord m = RecordMasked("aws s3 ls --key <tovra:masked:aws:key> <tovra:masked:db-pass>", Slow());
  EXPECT_EQ(ShowAll(m), Strings{"0 none 0 [] aws [s3,ls] [--key] [secret/aws-key/m,secret/db-pass/m] []"});
}

TEST(ShellwordsRecord, Helpers) {
  struct RoleCase {
    std::string text, role;
  };
  const std::vector<RoleCase> roles = {
      {"https://x.y/z", "url"},   {"git+ssh://h/r", "url"}, {"a b", "literal"},
      {"a\tb", "literal"},        {"*.go", "glob"},         {"a?", "glob"},
      {"[ab]", "glob"},           {"Host.Example:443", "host"}, {"10.0.0.1", "host"},
      {"10.0.0.1:80", "host"},    {"a.b", "path"},          {"a\\b", "path"},
      {"~x", "path"},             {"4.2", "path"},          {"42", "number"},
      {"-42", "number"},          {"word", "literal"},      {"", "literal"},
  };
  for (const auto& c : roles) EXPECT_EQ(Role(c.text), c.role) << c.text;
  EXPECT_EQ(LenClass(0), "s");
  EXPECT_EQ(LenClass(8), "s");
  EXPECT_EQ(LenClass(9), "m");
  EXPECT_EQ(LenClass(64), "m");
  EXPECT_EQ(LenClass(65), "l");
  EXPECT_EQ(PlaceholderRule("x[tovra:redacted:api:key]y"), "api-key");
  EXPECT_EQ(PlaceholderRule("<tovra:masked:a-b>"), "a-b");
  EXPECT_EQ(PlaceholderRule("TPH_AWS_KEY"), "aws-key");
  EXPECT_EQ(PlaceholderRule("plain"), "");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(BaseName("/usr/bin/env"), "env");
}

TEST(ShellwordsRecord, OversizedEncodingDropsTrailingSegments) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "cmd" + std::to_string(i) + " -a -b x.txt y.txt; ";
  CommandRecord r = Record(text, Slow());
  ASSERT_EQ(r.status, "ok");
  ASSERT_EQ(r.segs.size(), 400u);
  std::string enc = Encode(r);
  ASSERT_FALSE(enc.empty());
  EXPECT_LE(enc.size(), kMaxRecordBytes);
  EXPECT_TRUE(enc.ends_with(R"("trunc":true})")) << enc.substr(enc.size() - 40);
  // The longest prefix that fits: one more segment would not.
  CommandRecord kept = r;
  size_t n = 0;
  for (size_t pos = enc.find("\"depth\""); pos != std::string::npos; pos = enc.find("\"depth\"", pos + 1)) ++n;
  ASSERT_LT(n, 400u);
  kept.segs.resize(n + 1);
  kept.trunc = true;
  std::string one_more = Encode(kept);
  EXPECT_TRUE(one_more.size() <= kMaxRecordBytes && one_more.find("\"depth\"") != std::string::npos);
  // Encoding exactly n + 1 segments drops one again.
  size_t n2 = 0;
  for (size_t pos = one_more.find("\"depth\""); pos != std::string::npos; pos = one_more.find("\"depth\"", pos + 1)) ++n2;
  EXPECT_EQ(n2, n);

  CommandRecord huge;
  huge.status = "ok";
  huge.eff = {std::string(9000, 'e')};
  EXPECT_EQ(Encode(huge), "");
}

TEST(ShellwordsRecord, WalkFailuresAndLimits) {
  EXPECT_FALSE(WalkRecord("if", nullptr, std::chrono::seconds(5)));
  EXPECT_FALSE(WalkRecord(std::string(65537, 'a'), nullptr, std::chrono::seconds(5)));
  std::string deep = "ls";
  for (int i = 0; i < 70; ++i) deep = "( " + deep + " )";
  EXPECT_FALSE(WalkRecord(deep, nullptr, std::chrono::seconds(5)));
  // Substitutions deeper than 8 stop the walk there, silently.
  std::string nested = "id";
  for (int i = 0; i < 10; ++i) nested = "echo $(" + nested + ")";
  auto segs = WalkRecord(nested, nullptr, std::chrono::seconds(5));
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->size(), 9u);
  // 600 commands: the walk keeps 512 segments.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "a;";
  auto capped = WalkRecord(many, nullptr, std::chrono::seconds(5));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 512u);
  // A long and-or chain is walked without deep recursion.
  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain += "&&a";
  auto long_chain = WalkRecord(chain, nullptr, std::chrono::seconds(20));
  ASSERT_TRUE(long_chain);
  EXPECT_EQ(long_chain->size(), 512u);
}

}  // namespace
}  // namespace tovra::shellwords
