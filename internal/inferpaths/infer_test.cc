#include "internal/inferpaths/infer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/inferpaths/small_stack_test.h"

namespace tovra::inferpaths {
namespace {

using Strings = std::vector<std::string>;

struct Case {
  std::string name;
  std::string command;
  std::string tool_input;
  std::string cwd = "/work";
  std::string home = "/home/u";
  std::string profile = "C:\\Users\\u";
  Strings want;
};

TEST(InferPaths, Table) {
  const std::vector<Case> cases = {
      {"cd then reader", "cd /tmp && cat notes.txt", "", "/work", "/home/u", "", {"/tmp/notes.txt"}},
      {"reader in working dir", "cat notes.txt", "", "/work", "/home/u", "", {"/work/notes.txt"}},
      {"echo is no reader", "echo notes.txt", "", "/work", "/home/u", "", {}},
      {"cd relative", "cd src && cat a.c", "", "/work", "/home/u", "", {"/work/src/a.c"}},
      {"sh -c body with its own cd", "bash -c 'cd /etc; cat passwd'; cat x", "", "/work", "/home/u", "",
       {"/etc/passwd", "/work/x"}},
      {"cd - leaves it undetermined", "cd - && cat x && cat /abs/x", "", "/work", "/home/u", "", {"/abs/x"}},
      {"cd to a variable", "cd $DIR; cat x; cat /abs/x", "", "/work", "/home/u", "", {"/abs/x"}},
      {"cd alone goes home", "cd; cat notes", "", "/work", "/home/u", "", {"/home/u/notes"}},
      {"tilde", "cat ~/.ssh/id_rsa", "", "/work", "/home/u", "", {"/home/u/.ssh/id_rsa"}},
      {"tilde without home", "cat ~/.ssh/id_rsa", "", "/work", "", "", {}},
      {"tilde of another user", "cat ~other/x", "", "/work", "/home/u", "", {}},
      {"user profile", "type %USERPROFILE%\\.aws\\credentials", "", "/work", "/home/u", "C:\\Users\\u",
       {"C:\\Users\\u\\.aws\\credentials"}},
      {"profile word as argument", "ls $env:userprofile", "", "/work", "/home/u", "C:\\Users\\u", {}},
      {"profile word after a reader", "cat $env:userprofile", "", "/work", "/home/u", "C:\\Users\\u",
       {"/work/$env:userprofile"}},
      {"profile word as input text", "", R"({"p":"$env:userprofile"})", "/work", "/home/u", "C:\\Users\\u",
       {"C:\\Users\\u"}},
      {"option value", "grep --file=/etc/hosts pattern", "", "/work", "/home/u", "", {"/etc/hosts"}},
      {"option then plain argument", "grep -f /etc/hosts", "", "/work", "/home/u", "", {"/etc/hosts"}},
      {"urls are not paths", "curl https://example.com/a/b -o out", "", "/work", "/home/u", "", {}},
      {"sudo", "sudo -u root cat /etc/shadow", "", "/work", "/home/u", "", {"/etc/shadow"}},
      {"env", "env A=1 cat /etc/shadow", "", "/work", "/home/u", "", {"/etc/shadow"}},
      {"input values by sorted key", "", R"({"target":"/tmp/my file","notebook":{"path":"nb/a.ipynb"}})", "/w",
       "/home/u", "", {"/w/nb/a.ipynb", "/tmp/my file"}},
      {"unanchored text with blanks", "", R"({"a":"see /tmp/x"})", "/w", "/home/u", "", {}},
      {"bad input, command still read", "cat /etc/hosts", "{not json", "/w", "/home/u", "", {"/etc/hosts"}},
      {"the command itself is skipped", "cat /etc/hosts", R"({"command":" cat /etc/hosts "})", "/w", "/home/u",
       "", {"/etc/hosts"}},
      {"command paths before input paths, once", "cat /b", R"({"x":["/a","/b",3,null,true]})", "/w",
       "/home/u", "", {"/b", "/a"}},
      {"repeated key keeps the last", "", R"({"k":"/first","k":"/last"})", "/w", "/home/u", "", {"/last"}},
      {"windows path cleaned", "cat C:\\work\\..\\src\\a.c", "", "/w", "/home/u", "", {"C:\\src\\a.c"}},
      {"unc path cleaned", "cat \\\\server\\share\\x\\..\\y", "", "/w", "/home/u", "",
       {"\\\\server\\share\\y"}},
      {"unterminated quote splits everywhere", "cat 'a; cat /etc/passwd", "", "/w", "/home/u", "",
       {"/w/a", "/etc/passwd"}},
      {"relative path without cwd", "cat a/b", "", "", "/home/u", "", {}},
      {"dot slash", "cat ./a/../b", "", "/w", "/home/u", "", {"/w/b"}},
      {"wrapped shell", "sudo sh -ec 'cat /etc/x'", "", "/w", "/home/u", "", {"/etc/x"}},
      {"shell running a file", "bash ./run.sh", "", "/w", "/home/u", "", {"/w/run.sh"}},
      {"trailing punctuation", "ls /tmp/a;", "", "/w", "/home/u", "", {"/tmp/a"}},
  };
  for (const Case& c : cases) {
    InferInput in{c.command, c.tool_input, c.cwd, c.home, c.profile};
    EXPECT_EQ(InferPaths(in), c.want) << c.name;
    EXPECT_EQ(ForEvent(in, {}), c.want) << c.name;
  }
}

// The files that redirections open are paths of the command, resolved in
// the directory it runs in; what opens no file adds nothing.
TEST(InferPaths, RedirectionTargets) {
  struct Redirection {
    std::string name;
    std::string command;
    Strings want;
    std::string cwd = "/work";
  };
  const std::vector<Redirection> cases = {
      {"write", "echo hello > out.txt", {"/work/out.txt"}},
      {"append", "echo hello >> log.txt", {"/work/log.txt"}},
      {"read", "cat < .env", {"/work/.env"}},
      {"read and write", "exec 3<> fifo", {"/work/fifo"}},
      {"clobber", "echo x >| forced.txt", {"/work/forced.txt"}},
      {"both streams", "make &> build.log", {"/work/build.log"}},
      {"both streams appended", "make &>> build.log", {"/work/build.log"}},
      {"descriptor number", "make 2>err.log", {"/work/err.log"}},
      {"descriptor number after a reader", "cat a 2>err.log", {"/work/err.log", "/work/a"}},
      {"quoted number is an argument", "cat \"2\">x", {"/work/x", "/work/2"}},
      {"no blanks", "echo k>out.txt", {"/work/out.txt"}},
      {"before the program", "> out.txt echo hi", {"/work/out.txt"}},
      {"double quoted target", "echo k > \"my file.txt\"", {"/work/my file.txt"}},
      {"single quoted target", "echo k > 'x'", {"/work/x"}},
      {"quoted absolute target", "echo k > '/tmp/my dir/x'", {"/tmp/my dir/x"}},
      {"home", "echo k > ~/notes", {"/home/u/notes"}},
      {"copy of a descriptor", "make > out.log 2>&1", {"/work/out.log"}},
      {"copies only", "ls 2>&1; echo x >&2; cat <&0; exec 3>&-", {}},
      {"here-document", "cat <<EOF\nhello\nEOF", {}},
      {"here-document with a target", "cat <<-'EOF' > out.txt\n\tline\n\tEOF", {"/work/out.txt"}},
      {"here-string", "cat <<< secret.txt", {}},
      {"quoted operator", "echo \"a > b\" 'c < d'", {}},
      {"escaped operator", "echo k \\> x", {}},
      {"escaped backslash before an operator", "echo k\\\\> x", {"/work/x"}},
      {"after cd", "cd ~/.ssh && echo k >> authorized_keys", {"/home/u/.ssh/authorized_keys"}},
      {"after cd, with an operand", "cd /tmp && cat notes > copy.txt", {"/tmp/copy.txt", "/tmp/notes"}},
      {"a cd's own redirection opens before it moves", "cd sub 2>log; echo k > a", {"/work/log", "/work/sub/a"}},
      {"cd with a redirection still moves", "cd /tmp > /dev/null && echo k > a", {"/dev/null", "/tmp/a"}},
      {"-c body", "bash -c 'echo k > out.txt'", {"/work/out.txt"}},
      {"-c body with its own cd", "bash -c 'cd /etc; echo k > motd' > log", {"/work/log", "/etc/motd"}},
      {"wrapped", "sudo tee /etc/x > /dev/null", {"/dev/null", "/etc/x"}},
      {"substitution", "echo $(< .env)", {"/work/.env"}},
      {"process substitution", "tee >(gzip > out.gz)", {"/work/out.gz"}},
      {"no working folder", "echo k > out.txt; echo k > /abs", {"/abs"}, ""},
  };
  for (const Redirection& c : cases) {
    InferInput in{c.command, "", c.cwd, "/home/u", ""};
    EXPECT_EQ(InferPaths(in), c.want) << c.name;
  }
}

// On this build a "\" is an ordinary character of a name unless the word is
// Windows-shaped; a build whose separator is "\" reads it as one everywhere.
TEST(InferPaths, BackslashWords) {
  struct Word {
    std::string name;
    std::string command;
    Strings want;
  };
  const std::vector<Word> this_build = {
      {"dot backslash", "cat .\\env", {"/work/.\\env"}},
      {"inner backslash", "cat a\\b", {"/work/a\\b"}},
      {"not after a reader", "ls a\\b", {}},
      {"drive letter", "cat C:\\x\\..\\y", {"C:\\y"}},
      {"drive letter, forward", "ls C:/x", {"C:/x"}},
      {"share", "cat \\\\srv\\share\\x", {"\\\\srv\\share\\x"}},
      {"escaped space", "cat my\\ file.txt", {"/work/my\\", "/work/file.txt"}},
      {"absolute with backslashes", "cat /w/x\\..\\y", {"/w/x\\..\\y"}},
      {"cd into a name with a backslash", "cd sub\\dir && cat x", {"/work/sub\\dir/x"}},
      {"tilde backslash", "cat ~\\x", {}},
      {"redirection target", "echo k > .\\out.txt", {"/work/.\\out.txt"}},
      {"profile variable", "type %USERPROFILE%\\.aws\\credentials", {"C:\\Users\\u\\.aws\\credentials"}},
  };
  for (const Word& c : this_build) {
    InferInput in{c.command, "", "/work", "/home/u", "C:\\Users\\u"};
    EXPECT_EQ(InferPaths(in), c.want) << c.name;
  }
  const std::vector<Word> backslash_build = {
      {"dot backslash", "cat .\\env", {"C:\\work\\env"}},
      {"inner backslash", "ls a\\b", {"C:\\work\\a\\b"}},
      {"tilde backslash", "cat ~\\x", {"C:\\Users\\u\\x"}},
      {"cd", "cd sub\\dir && cat x", {"C:\\work\\sub\\dir\\x"}},
  };
  for (const Word& c : backslash_build) {
    InferInput in{c.command, "", "C:\\work", "C:\\Users\\u", "C:\\Users\\u", Backslash::kSeparator};
    EXPECT_EQ(InferPaths(in), c.want) << c.name;
  }
}

TEST(InferPaths, DeclaredPathsOrNothingToReadGiveNothing) {
  const Strings declared = {"/x"};
  EXPECT_TRUE(ForEvent({"cat /etc/passwd", "", "/w", "/h", ""}, declared).empty());
  EXPECT_TRUE(ForEvent({"", "", "/w", "/h", ""}, {}).empty());
}

TEST(InferPaths, LimitsCloseTheResult) {
  {
    // 513 distinct paths: the 513th closes the result and a later short path
    // is not added either.
    std::string command = "cat";
    for (int i = 0; i < 513; ++i) command += " /p" + std::to_string(i);
    command += "; cat /z";
    auto got = InferPaths({command, "", "/w", "/h", ""});
    ASSERT_EQ(got.size(), kMaxInferredPaths);
    EXPECT_EQ(got.back(), "/p511");
  }
  {
    // Two paths of 32768 bytes fill the byte budget exactly; one more byte
    // closes it.
    const std::string a = "/" + std::string(32767, 'a');
    const std::string b = "/" + std::string(32767, 'b');
    auto exact = InferPaths({"cat " + a + " " + b, "", "/w", "/h", ""});
    EXPECT_EQ(exact.size(), 2u);
    auto over = InferPaths({"cat " + a + " " + b + "b /c", "", "/w", "/h", ""});
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0], a);
  }
}

TEST(InferPaths, DeeplyNestedInputIsWalkedWithoutRecursion) {
  // Within the reader's depth bound: the string at the bottom is found.
  // Read on a 256 KiB stack, which a frame per level would overflow.
  const int depth = 9000;
  std::string deep = std::string(depth, '[') + "\"/deep/x\"" + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "\"/deep/y\"" + std::string(depth, '}');
  Strings arrays_found, objects_found;
  testing::RunOnSmallStack([&] {
    arrays_found = InferPaths({"", deep, "/w", "/h", ""});
    objects_found = InferPaths({"", objects, "/w", "/h", ""});
  });
  EXPECT_EQ(arrays_found, Strings{"/deep/x"});
  EXPECT_EQ(objects_found, Strings{"/deep/y"});
  // Deeper than the reader accepts: nothing, and no crash.
  std::string deeper = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(InferPaths({"", deeper, "/w", "/h", ""}).empty());
}

TEST(WalkJSONStrings, Order) {
  Strings seen;
  WalkJSONStrings(R"({"b":["x",{"d":"y","c":"z"}],"a":"w","n":1})",
                  [&](std::string_view s) { seen.emplace_back(s); });
  EXPECT_EQ(seen, (Strings{"w", "x", "z", "y"}));
  seen.clear();
  WalkJSONStrings("", [&](std::string_view s) { seen.emplace_back(s); });
  WalkJSONStrings("\"top\" x", [&](std::string_view s) { seen.emplace_back(s); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tovra::inferpaths
