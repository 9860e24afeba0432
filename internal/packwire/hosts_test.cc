#include "internal/packwire/hosts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/literal_prefix.h"
#include "internal/packwire/script_text.h"

namespace tovra::packwire {
namespace {

using Strings = std::vector<std::string>;

// A URL of the scheme, host and path, built here so that no test input is
// written as one literal.
std::string URL(std::string_view scheme, std::string_view host, std::string_view path = "/x") {
  return std::string(scheme) + "://" + std::string(host) + std::string(path);
}

TEST(ReadHosts, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"json string value", "{\"u\":\"" + URL("https", "Docs.Corp.EXAMPLE") + "\"}", {"docs.corp.example"}},
      {"json key", "{\"" + URL("https", "a.corp.example") + "\":1}", {"a.corp.example"}},
      {"json array read as a command", "[\"" + URL("https", "a.corp.example") + "\"]", {"a.corp.example"}},
      {"json object then a command", "{\"a\":1} curl b.corp.example", {"b.corp.example"}},
      {"network-client operands", "curl -s " + URL("https", "api.corp.example") + " -o out.txt",
       {"api.corp.example", "out.txt"}},
      {"option value", "tool --url=" + URL("https", "b.corp.example"), {"b.corp.example"}},
      {"localhost at the start of a token", "curl " + URL("http", "localhost:8080"), {"localhost"}},
      {"localhost inside a json string", "{\"a\":\"see " + URL("http", "localhost:8080") + "\"}", {}},
      {"address operand", "curl 10.0.0.1", {}},
      {"not a network client", "ping api.corp.example", {}},
      {"user information and port", "curl " + URL("https", "user:pw@c.corp.example:8443"), {"c.corp.example"}},
      {"bracketed address at the start", URL("http", "[::1]:80"), {"::1"}},
      // The analyser steps through sudo and its option itself.
      {"wrapper and option", "sudo -u build curl x.corp.example", {"x.corp.example"}},
      {"env and a path", "env A=1 /usr/bin/curl x.corp.example", {"x.corp.example"}},
      {"heredoc body", "bash <<EOF\ncurl dl.corp.example\nEOF\n", {"dl.corp.example"}},
      {"literal prefix of a dynamic word", "curl api.corp.example:$PORT", {"api.corp.example"}},
      {"dynamic host in sh -c", "bash -c 'curl " + URL("https", "$HOST") + "'", {}},
      {"statement before a parse error", "curl a.corp.example; if", {"a.corp.example"}},
      {"trailing dot and capitals", "curl " + URL("https", "API.Corp.Example."), {"api.corp.example"}},
      {"here-string", "bash <<< 'curl h.corp.example'", {"h.corp.example"}},
      {"sh -c", "sh -c 'wget w.corp.example'", {"w.corp.example"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadHosts(c.text), c.want) << c.name;
  }
}

TEST(ReadHosts, UnderDepthAndSize) {
  // Nested here-strings deeper than the depth limit are read no further.
  std::string cmd = "curl top.corp.example";
  for (int i = 0; i < 12; ++i) cmd = "bash <<< " + std::string(1, '"') + cmd + std::string(1, '"');
  EXPECT_TRUE(ReadHosts(cmd).size() <= 1);
  // Over the analyser's size limit: the URL text is still read.
  std::string big = "curl " + URL("https", "big.corp.example") + " " + std::string(70000, 'a');
  EXPECT_EQ(ReadHosts(big), Strings{"big.corp.example"});
}

TEST(HostHelpers, Table) {
  EXPECT_TRUE(HostLabelsOK("a.corp.example"));
  for (const char* bad : {"", "localhost", "10.0.0.1", "a..b", "b.", "A.corp.example", "a.x", "a.c0m"}) {
    EXPECT_FALSE(HostLabelsOK(bad)) << bad;
  }
  EXPECT_EQ(HostRun("Api.Corp.Example:$X"), "api.corp.example");
  EXPECT_EQ(HostLikeToken("//x.corp.example/p"), "x.corp.example");
  EXPECT_EQ(HostLikeToken(URL("https", "x.corp.example")), "");
  EXPECT_EQ(OptionValue("--url=a=b"), (Strings{"--url=a=b", "a=b"}));
  EXPECT_EQ(OptionValue("-="), (Strings{"-=", ""}));
  EXPECT_EQ(OptionValue("--flag"), (Strings{"--flag"}));
  EXPECT_EQ(OptionValue("a=b"), (Strings{"a=b"}));
  EXPECT_EQ(SchemeHost(URL("https", "10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(SchemeHost("ftp:x.corp.example"), "x.corp.example");
  EXPECT_EQ(SchemeHost("see " + URL("https", "x.corp.example")), "");
}

TEST(ParseAuthority, Grammar) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"a.corp.example/p?q#f", true, "a.corp.example"},
      {"u:p@a.corp.example:8080", true, "a.corp.example"},
      {"[2001:db8::1]:443/x", true, "2001:db8::1"},
      {"[v1.x]", true, "v1.x"},
      {"a.corp.example:", true, "a.corp.example"},
      {"", true, ""},
      {"a b.corp.example", false, ""},
      {"a\x01.corp.example", false, ""},
      {"a.corp.example:$PORT", false, ""},
      {"a.corp.example:80x", false, ""},
      {"[::1", false, ""},
      {"[zz]", false, ""},
      {"[::1]x", false, ""},
      {"a@b@c", false, ""},
      {"h\xc3\xa9.example", false, ""},
      {"a%2.example", false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Authority> a = ParseAuthority(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->host, c.host) << c.text;
    }
  }
}

TEST(ProgramOf, WrappersAndBaseNames) {
  ProgramOfResult p = ProgramOf({"sudo", "-u", "build", "curl", "x.corp.example"});
  EXPECT_EQ(p.name, "build");
  p = ProgramOf({"env", "A=1", "/usr/bin/curl", "x"});
  EXPECT_EQ(p.name, "curl");
  EXPECT_EQ(p.operands, Strings{"x"});
  EXPECT_EQ(ProgramOf({"-x", "a=b"}).name, "");
  EXPECT_EQ(ProgramOf({"/"}).name, "/");
  EXPECT_EQ(ProgramOf({"a/b/"}).name, "b");
}

TEST(ReadArgvs, FlagsAndStatus) {
  Argvs a = ReadArgvs("curl $X");
  EXPECT_TRUE(a.dynamic);
  EXPECT_EQ(a.vectors, std::vector<Strings>{{"curl"}});
  a = ReadArgvs("bash -c 'curl x.corp.example'");
  EXPECT_TRUE(a.nested);
  a = ReadArgvs("bash -c \"$CODE\"");
  EXPECT_TRUE(a.dynamic);
  EXPECT_TRUE(a.nested);
  a = ReadArgvs("echo ok; if");
  EXPECT_EQ(a.status, "parse_failed");
  EXPECT_TRUE(a.vectors.empty());
  EXPECT_EQ(ReadArgvs(std::string(65537, 'a')).status, "capped");
  EXPECT_EQ(ReadArgvs("Curl X").vectors, (std::vector<Strings>{{"curl", "x"}}));
}

}  // namespace
}  // namespace tovra::packwire
