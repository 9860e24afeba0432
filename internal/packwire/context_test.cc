#include "internal/packwire/context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/words.h"

namespace tovra::packwire {
namespace {

using Strings = std::vector<std::string>;

class FixedHosts final : public HostSource {
 public:
  explicit FixedHosts(Strings hosts) : hosts_(std::move(hosts)) {}
  std::vector<std::string> Hosts(std::string_view text, bool is_command) const override {
    seen_text = std::string(text);
    seen_command = is_command;
    return hosts_;
  }
  mutable std::string seen_text;
  mutable bool seen_command = false;

 private:
  Strings hosts_;
};

TEST(NormalizePath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\Bob\\", "c:/users/bob/"},
      {"/tmp/./a/../b", "/tmp/b"},
      {"Docs/", "docs/"},
      {"", ""},
      {"/", "/"},
      {"//a//b/", "/a/b/"},
      {"/../x", "/x"},          // ".." at the root is dropped
      {"../../x", "../../x"},   // and kept at the start of a relative path
      {"a/../../x", "../x"},
      {".", "."},
      {"./", "./"},
      {"/ÉTÉ/Ǆ", "/été/ǆ"},     // Unicode lower case
      {"a\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePath(in), want) << in;
}

TEST(PathIsNormal, MeansNormalizePathLeavesItAsItIs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/b", true},   {"a/", true},       {"/", true},     {"", true},      {"/a/.../b", true},
      {"/a//b", false}, {"a/./b", false},   {"/a/..", false}, {"./a", false}, {"/A", false},
      {"a\\b", false}, {"/\xc3\xa9", false}, {"..", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PathIsNormal(in), want) << in;
    if (want) {
      EXPECT_EQ(NormalizePath(in), in);
    }
  }
}

TEST(NormalizeWordsStatus, Table) {
  const std::vector<hookwire::CommandWord> one_word = {hookwire::CommandWord{.prog = "ls"}};
  const Strings one_reason = {"eval_dynamic"};
  struct Case {
    std::string command;
    std::string status;
    bool words;
    bool opaque;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "ok", true, false, "none"},
      {"ls", "ok", true, false, "ok"},
      {"ls", "ok", false, true, "ok"},
      {"ls", "ok", false, false, "absent"},
      {"ls", "capped", false, false, "capped"},
      {"ls", "no_program", false, false, "no_program"},
      {"ls", "no_program", false, true, "absent"},
      {"ls", "parse_failed", false, false, "parse_failed"},
      {"ls", "pending", true, false, "absent"},
      {"ls", "", true, false, "absent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeWordsStatus(c.command, c.status,
                                   c.words ? std::span(one_word) : std::span<const hookwire::CommandWord>(),
                                   c.opaque ? std::span(one_reason) : std::span<const std::string>()),
              c.want)
        << c.command << "/" << c.status;
  }
}

TEST(IsMCPToolName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mcp__github__create_issue", true}, {"mcp__github", false}, {"mcp____x", false},
      {"MCP:search", true},                {"MCP:", false},        {"mcp:search", false},
      {"Bash", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsMCPToolName(name), want) << name;
}

TEST(EventToolTypes, OrderAndUnclassified) {
  Event e;
  EXPECT_EQ(EventToolTypes({}, e), Strings{"unclassified"});
  e.exec_path = "/bin/ls";
  EXPECT_EQ(EventToolTypes({}, e), Strings{});  // an exec event with none of the four
  e = Event{};
  e.net_host = "example.test";
  EXPECT_EQ(EventToolTypes({}, e), Strings{});
  e = Event{.tool_name = "mcp__fs__read", .inferred_paths = {"/a"}, .declared_command = "cat /a"};
  const Strings hosts = {"example.test"};
  EXPECT_EQ(EventToolTypes(hosts, e), (Strings{"cli", "file", "mcp", "web"}));
}

TEST(NewMatchContext, DerivedFields) {
  Event e;
  e.declared_command = "ls";
  MatchContext c = NewMatchContext(e);
  EXPECT_EQ(c.command_lc, "ls\n");
  EXPECT_EQ(c.args_lc, "");

  e = Event{};
  e.tool_name = "Write";
  e.tool_input = R"({"File_Path":"/TMP/X"})";
  e.command_words = {hookwire::CommandWord{.prog = "ls"}};
  e.shell_opaque = {"eval_dynamic"};
  e.command_words_status = "ok";
  e.home = "C:\\Users\\Bob\\";
  e.net_host = "Host.Corp.EXAMPLE.";
  e.argv = {"rm", "-rf", "/tmp/x"};
  e.inferred_paths = {"/Tmp/X"};
  c = NewMatchContext(e);
  EXPECT_EQ(c.command_lc, "\n{\"file_path\":\"/tmp/x\"}");  // the line feed also without a command
  EXPECT_EQ(c.args_lc, "{\"file_path\":\"/tmp/x\"}");
  EXPECT_EQ(c.words_status, "none");  // no declared command: the caller's words are not read
  EXPECT_TRUE(c.words.empty());
  EXPECT_TRUE(c.shell_opaque.empty());
  EXPECT_EQ(c.home_lc, "c:/users/bob");
  EXPECT_EQ(c.net_host_lc, "host.corp.example");
  EXPECT_EQ(c.argv_joined, "");  // not an exec event
  EXPECT_EQ(c.paths_lc, Strings{"/tmp/x"});
  EXPECT_EQ(c.first_path, "/Tmp/X");
  EXPECT_EQ(c.tool_types, Strings{"file"});

  e.exec_path = "/bin/rm";
  c = NewMatchContext(e);
  EXPECT_TRUE(c.is_exec);
  EXPECT_EQ(c.argv_joined, "-rf /tmp/x");
  e.argv = {"rm"};
  EXPECT_EQ(NewMatchContext(e).argv_joined, "");

  e = Event{};
  e.home = "/";
  e.canonical_paths = {"/Etc/Hosts"};
  e.inferred_paths = {"/other"};
  c = NewMatchContext(e);
  EXPECT_EQ(c.home_lc, "");
  EXPECT_EQ(c.first_path, "/Etc/Hosts");
  EXPECT_EQ(c.paths_lc, (Strings{"/etc/hosts", "/other"}));
}

TEST(NewMatchContext, HostsComeFromTheCommandElseTheToolInput) {
  const FixedHosts hosts({"api.example.test"});
  Event e;
  e.tool_input = R"({"url":"https://api.example.test"})";
  MatchContext c = NewMatchContext(e, hosts);
  EXPECT_EQ(hosts.seen_text, e.tool_input);
  EXPECT_FALSE(hosts.seen_command);
  EXPECT_EQ(c.url_hosts_lc, Strings{"api.example.test"});
  EXPECT_EQ(c.tool_types, Strings{"web"});
  e.declared_command = "curl https://api.example.test";
  c = NewMatchContext(e, hosts);
  EXPECT_EQ(hosts.seen_text, e.declared_command);
  EXPECT_TRUE(hosts.seen_command);
  EXPECT_EQ(c.tool_types, (Strings{"cli", "web"}));
  // The default source reads the hosts of the command.
  EXPECT_EQ(NewMatchContext(e).url_hosts_lc, Strings{"api.example.test"});
}

TEST(InputWithoutCommand, Table) {
  struct Case {
    std::string name;
    std::string input;
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"field equal to the command emptied, keys sorted (before lower-casing)",
       R"({"Z":1,"command":"RM -RF /","a":[true,null,2.50,1e2]})", "RM -RF /",
       R"({"z":1,"a":[true,null,2.5,100],"command":""})"},
      {"a string only containing the command stays whole", R"({"d":"run rm x now"})", "rm x",
       R"({"d":"run rm x now"})"},
      {"command as an object key stays", R"({"rm x":"rm x"})", "rm x", R"({"rm x":""})"},
      {"last of equal keys wins", R"({"a":"1","a":"2"})", "zz", R"({"a":"2"})"},
      {"no HTML escaping when re-encoded", R"({"a":"<b>&","c":"x"})", "x", R"({"a":"<b>&","c":""})"},
      {"not JSON: raw and escaped copies removed", R"({"c":"say \"hi\" <x>", say "hi" <x>)", R"(say "hi" <x>)",
       R"({"c":"", )"},
      {"not JSON: the HTML-escaped form too", "[\"a\\u003cb\" a<b", "a<b", "[\"\" "},
      {"empty command: the whole input lower-cased", R"({"A":"B"})", "", R"({"a":"b"})"},
      {"number beyond double range falls back to text", R"({"n":1e400,"c":"X"})", "X", R"({"n":1e400,"c":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(InputWithoutCommand(c.input, c.command), c.want) << c.name;
  EXPECT_EQ(RemoveCommandText("a\tb|a\\tb|x", "a\tb"), "||x");
}

TEST(LowerText, UnicodeSimpleMappings) {
  EXPECT_EQ(LowerText("ÀÉÎ Straße KELVIN \u212a"), "àéî straße kelvin k");
  EXPECT_EQ(LowerText("\xc3"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tovra::packwire
