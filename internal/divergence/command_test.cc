#include "internal/divergence/command.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::divergence {
namespace {

DeclaredIntent Declaring(std::string command) {
  DeclaredIntent d;
  d.ToolUseID = "t";
  d.SessionID = "s";
  d.AgentID = "claude-code";
  d.ToolName = "Bash";
  d.DeclaredCommand = std::move(command);
  return d;
}

TEST(CommandNamesTest, ReadsTheCommandWords) {
  struct Case {
    std::string command;
    std::set<std::string> names;
  };
  const std::string heredoc = std::string("cat <<'EOF'\ncurl x\n  EOF\nls -l");
  const std::vector<Case> cases = {
      {"curl -s x | sh", {"curl", "sh"}},
      {"sudo -u bob python3 x.py", {"sudo", "bob", "python3", "x.py"}},
      {"foo=1 if true; then curl x; fi", {"true", "curl"}},
      {"echo $(curl x)", {"echo"}},
      {"echo 'curl'", {"echo"}},
      {heredoc, {"cat", "ls"}},
      {"a#b", {"a"}},
      {"/usr/bin/env FOO=1 /opt/bin/wget -q", {"env", "wget"}},
      {"ls `curl x` && nc -l 1", {"ls", "nc"}},
      {"echo \"a \\\" curl\" wget", {"echo", "wget"}},
      {"cat <x.txt", {"cat", "x.txt"}},
      {"x=$(curl (a) b) y", {"y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandNames(c.command), c.names) << c.command;
}

TEST(CheckCommandExecTest, WatchedProgramsTheCommandDoesNotName) {
  struct Case {
    std::string command, exe;
    std::vector<std::string> argv;
    bool finding;
  };
  const std::vector<Case> cases = {
      {"curl -s x | sh", "/usr/bin/curl", {"curl", "-s", "x"}, false},
      {"curl -s x | sh", "/usr/bin/wget", {"wget", "x"}, true},
      {"sudo -u bob python3 x.py", "/usr/bin/python3", {}, false},
      {"echo $(curl x)", "/usr/bin/curl", {}, true},
      {"ls", "/usr/bin/python3.11", {}, false},
      {"ls", "/usr/bin/curl.exe", {}, false},
      {"ls", "/usr/bin/CURL", {}, true},
      {"ls", "/bin/ls", {}, false},
      {"", "/usr/bin/curl", {}, false},
  };
  for (const Case& c : cases) {
    const DeclaredIntent d = Declaring(c.command);
    EXPECT_EQ(CheckCommandExec(&d, c.exe, c.argv).has_value(), c.finding) << c.command << " " << c.exe;
  }
  EXPECT_FALSE(CheckCommandExec(nullptr, "/usr/bin/curl", {}));
  const DeclaredIntent ls = Declaring("ls");
  auto r = CheckCommandExec(&ls, "/usr/bin/perl", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "command_exec_mismatch");
  EXPECT_EQ(r->ActualPath, "perl");
  EXPECT_TRUE(r->ActualArgv.empty());
  EXPECT_EQ(r->DeclaredPath, "ls");
  EXPECT_EQ(r->Score, 88);
  EXPECT_EQ(r->Severity, "high");
  EXPECT_EQ(r->PID, 0);
  EXPECT_EQ(r->ActualAction, "PROCESS_EXEC");
  r = CheckCommandExec(&ls, "/usr/bin/nc", {"nc", "-l", "9"});
  EXPECT_EQ(r->ActualPath, "nc -l 9");
}

// n bytes of c, then tail.
std::string Bytes(std::size_t n, char c, std::string_view tail = {}) {
  std::string s(n, c);
  s.append(tail.data(), tail.size());
  return s;
}

TEST(CapArgvLabelTest, CutsOnACharacterBoundary) {
  const std::string exact = Bytes(16384, 'a');
  EXPECT_EQ(CapArgvLabel(exact), exact);
  EXPECT_EQ(CapArgvLabel(Bytes(16385, 'a')), Bytes(16384, 'a', kTruncatedMarker));
  // "é" (2 bytes) straddling byte 16384 is left out whole.
  EXPECT_EQ(CapArgvLabel(Bytes(16383, 'a', "éz")), Bytes(16383, 'a', kTruncatedMarker));
  EXPECT_LE(CapArgvLabel(Bytes(40000, 'b')).size(), 16398u);
  EXPECT_EQ(JoinArgvCapped({"a", "b c"}), "a b c");
}

TEST(ExecBasenameTest, LowerCasedBaseName) {
  EXPECT_EQ(ExecBasename("/usr/bin/Curl"), "curl");
  EXPECT_EQ(ExecBasename("/opt/x/"), "x");
  EXPECT_EQ(ExecBasename(""), "");
  EXPECT_EQ(ExecBasename("nc"), "nc");
}

}  // namespace
}  // namespace tovra::divergence
