#include "internal/inferpaths/declared.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::inferpaths {
namespace {

using Strings = std::vector<std::string>;

TEST(DeclaredIntent, ByToolAndByShape) {
  struct Case {
    std::string name;
    std::string tool;
    std::string input;
    Strings paths;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"bash trims, ignores paths", "Bash", R"({"command":"  ls -la  ","file_path":"/x"})", {}, "ls -la"},
      {"bash key in other case", "Bash", R"({"COMMAND":"ls"})", {}, "ls"},
      {"bash exact key wins", "Bash", R"({"command":"a","Command":"b"})", {}, "b"},
      {"bash command not text", "Bash", R"({"command":3})", {}, ""},
      {"bash not json", "Bash", "ls", {}, ""},
      {"bash empty input", "Bash", "", {}, ""},
      {"lower-case bash is read by shape", "bash", R"({"command":" ls ","path":"/etc/x"})", {"/etc/x"}, "ls"},
      {"read takes any text", "Read", R"({"file_path":"C:\\x.txt"})", {"C:\\x.txt"}, ""},
      {"the same under path elsewhere", "mcp__fs__read", R"({"path":"C:\\x.txt"})", {}, ""},
      {"read file_path a number", "Read", R"({"file_path":7})", {}, ""},
      {"read key in other case", "Edit", R"({"File_Path":"/a"})", {"/a"}, ""},
      {"multiedit list as written", "MultiEdit", R"({"file_path":"","file_paths":["/a",""]})", {"/a", ""}, ""},
      {"write keeps repeats", "Write", R"({"file_path":"/a","file_paths":["/a"," /b "]})", {"/a", "/a", " /b "},
       ""},
      {"list not of text", "Write", R"({"file_path":"/a","file_paths":["/a",1]})", {}, ""},
      {"shape: paths once, blank cmd", "mcp__fs__stat",
       R"({"path":"/etc/hosts","paths":["/etc/hosts","/etc/passwd","rel/x"],"cmd":"  "})",
       {"/etc/hosts", "/etc/passwd"}, ""},
      {"shape: first non-blank command", "Task", R"({"command":"","cmd":" make "})", {}, "make"},
      {"shape: command key order", "Task", R"({"shell_command":"c","script":"b"})", {}, "b"},
      {"shape: key order of paths", "T",
       R"({"files":["/f"],"absolute_path":"/e","file":"/d","target_file":"/t","filename":"/c","filepath":"/b","path":"/a","file_path":"/z"})",
       {"/z", "/a", "/b", "/c", "/d", "/t", "/e", "/f"}, ""},
      {"shape: keys compare exactly", "T", R"({"Path":"/a","FILE_PATHS":["/b"]})", {}, ""},
      {"shape: other types ignored", "T", R"({"path":["/a"],"paths":"/b","file":{"x":"/c"},"files":[1,"/d"]})",
       {"/d"}, ""},
      {"shape: repeated key keeps the last", "T", R"({"path":"/a","path":"/b"})", {"/b"}, ""},
      {"array input", "Task", R"(["/a"])", {}, ""},
      {"array input for read", "Read", R"(["/a"])", {}, ""},
      {"not json", "Task", "{", {}, ""},
  };
  for (const Case& c : cases) {
    const Declared d = DeclaredIntent(c.tool, c.input);
    EXPECT_EQ(d.paths, c.paths) << c.name;
    EXPECT_EQ(d.command, c.command) << c.name;
  }
}

}  // namespace
}  // namespace tovra::inferpaths
