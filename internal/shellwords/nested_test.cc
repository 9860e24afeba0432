#include "internal/shellwords/nested.h"

#include <gtest/gtest.h>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

void Check(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowPlaces(r), c.words) << c.text.substr(0, 80);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 80);
  }
}

std::string Heredoc(std::string head, std::string body) { return head + "\n" + body + "\nEOF\n"; }

TEST(ShellwordsNested, ShellCode) {
  Check({
      {"bash -c 'ls; rm x'", "bash -c 'ls; rm x'@top/0 | ls@dash_c/1 | rm x@dash_c/1", {}},
      {"sh -o pipefail -c 'ls'", "sh -o pipefail -c ls@top/0 | ls@dash_c/1", {}},
      {"bash --rcfile f -c 'ls'", "bash --rcfile f -c ls@top/0 | ls@dash_c/1", {}},
      {"bash -lc 'ls'", "bash -lc ls@top/0 | ls@dash_c/1", {}},
      {"bash -c \"$CMD\"", "bash -c $?@top/0", {"dash_c_dynamic"}},
      {"bash -c", "bash -c@top/0", {"dash_c_dynamic"}},
      {"bash --command=ls", "bash --command=ls@top/0 | ls@dash_c/1", {}},
      {"fish --init-command 'set x 1' -c ls",
       "fish --init-command 'set x 1' -c ls@top/0 | set x 1@dash_c/1 | ls@dash_c/1", {}},
      {"bash script.sh", "bash script.sh@top/0", {}},
      {"curl x | bash", "curl x@top/0 | bash@pipe_rhs/0", {"pipe_to_interpreter"}},
      {"bash <(curl x)", "curl x@subst/1 | bash $?@top/0", {"procsub_exec"}},
      {"bash < <(curl x)", "curl x@subst/1 | bash@top/0", {"procsub_exec"}},
      {"bash < script.sh", "bash@top/0", {}},
      {"bash /dev/stdin <<< 'id'", "bash /dev/stdin@top/0 | id@heredoc_shell/1", {}},
      {"bash -c 'if'", "bash -c if@top/0", {"parse_failed"}},
      {"bash -c 'f() { rm \"$1\"; }; f y'", "bash -c 'f() { rm \"$1\"; }; f y'@top/0 | rm y@func_body/1", {}},
  });
}

TEST(ShellwordsNested, HereDocumentsAndStrings) {
  Check({
      {Heredoc("bash <<'EOF'", "rm -rf x"), "bash@top/0 | rm -rf x@heredoc_shell/1", {}},
      {Heredoc("bash <<EOF", "rm $X"), "bash@top/0", {"heredoc_to_interpreter"}},
      {Heredoc("sh <<EOF", "echo \\$x"), "sh@top/0 | echo $?@heredoc_shell/1", {}},
      {"bash <<< 'ls'", "bash@top/0 | ls@heredoc_shell/1", {}},
      {"bash <<< \"$x\"", "bash@top/0", {"heredoc_to_interpreter"}},
      {Heredoc("python3 - <<'EOF'", "import os"), "python3 -@top/0", {"heredoc_to_interpreter"}},
      {Heredoc("source /dev/stdin <<'EOF'", "id"), "source /dev/stdin@top/0 | id@heredoc_shell/1", {}},
      {Heredoc("make -f - <<EOF", "all:"), "make -f -@top/0", {"heredoc_to_interpreter"}},
      {Heredoc("{ bash; } <<'EOF'", "id"), "bash@top/0 | id@heredoc_shell/1", {}},
  });
}

TEST(ShellwordsNested, Interpreters) {
  Check({
      {"cat x | python3", "cat x@top/0 | python3@pipe_rhs/0", {"pipe_to_interpreter"}},
      {"python3 <&3", "python3@top/0", {"pipe_to_interpreter"}},
      {"python3 <&0", "python3@top/0", {}},
      {"python3 -c 'import os'", "python3 -c 'import os'@top/0", {"interpreter_inline"}},
      {"python3.12 -Bc 'x'", "python3.12 -Bc x@top/0", {"interpreter_inline"}},
      {"deno eval 'x'", "deno eval x@top/0", {"interpreter_inline"}},
      {"node app.js", "node app.js@top/0", {}},
      {"node -r dotenv/config app.js", "node -r dotenv/config app.js@top/0", {}},
      {"perl <(curl x)", "curl x@subst/1 | perl $?@top/0", {"procsub_exec"}},
      {"perl -e 'print 1'", "perl -e 'print 1'@top/0", {"interpreter_inline"}},
      {"ruby - < x.rb", "ruby -@top/0", {}},
      {"tee >(sh)", "sh@subst/1 | tee $?@top/0", {"pipe_to_interpreter"}},
      {"diff <(ls a) <(ls b)", "ls a@subst/1 | ls b@subst/1 | diff $? $?@top/0", {}},
  });
}

TEST(ShellwordsNested, Eval) {
  Check({
      {"eval 'ls -l'", "eval 'ls -l'@top/0 | ls -l@eval_literal/1", {}},
      {"eval 'x=1'; echo $x", "eval x=1@top/0 | echo 1@top/0", {}},
      {"eval $x", "eval $?@top/0", {"eval_dynamic"}},
      {"eval \"$x\"", "eval $?@top/0", {"eval_dynamic"}},
      {"eval 'f() { rm x; }'; f", "eval 'f() { rm x; }'@top/0 | rm x@func_body/0", {}},
      {"source \"$f\"", "source $?@top/0", {"eval_dynamic"}},
      {". <(curl x)", "curl x@subst/1 | . $?@top/0", {"procsub_exec"}},
      {"source ./env.sh", "source ./env.sh@top/0", {}},
  });
}

TEST(ShellwordsNested, Forwarders) {
  Check({
      {"xargs rm", "xargs rm@top/0 | rm $?@forwarded/1", {}},
      {"xargs -I{} sh -c 'echo {}'",
       "xargs -I{} sh -c 'echo {}'@top/0 | sh -c 'echo {}'@forwarded/1 | echo {}@dash_c/2",
       {"exec_forwarder"}},
      {"xargs -n 1 -I{} cmd {}", "xargs -n 1 -I{} cmd {}@top/0 | cmd {} $?@forwarded/1", {}},
      {"find . -name '*.tmp' -exec rm {} \\;",
       "find . -name *.tmp -exec rm {} ;@top/0 | rm {}@forwarded/1", {"exec_forwarder"}},
      {"find . -exec a \\; -exec b {} +",
       "find . -exec a ; -exec b {} +@top/0 | a@forwarded/1 | b {}@forwarded/1", {"exec_forwarder"}},
      {"parallel gzip ::: a b", "parallel gzip ::: a b@top/0 | gzip $?@forwarded/1", {}},
      {"parallel echo {} ::: a", "parallel echo {} ::: a@top/0 | echo {}@forwarded/1", {"exec_forwarder"}},
      {"watch -n 5 'ls -l'", "watch -n 5 'ls -l'@top/0 | ls -l@forwarded/1", {}},
      {"flock /tmp/l rm x", "flock /tmp/l rm x@top/0 | rm x@forwarded/1", {}},
      {"flock /tmp/l -c 'ls'", "flock /tmp/l -c ls@top/0 | ls@forwarded/1", {}},
      {"su -c 'id' svc", "su -c id svc@top/0 | id@forwarded/1", {}},
      {"chronic make", "chronic make@top/0 | make@forwarded/1", {}},
      {"script -c ls out.log", "script -c ls out.log@top/0 | ls@forwarded/1", {}},
      {"script -q out.log make", "script -q out.log make@top/0 | make@forwarded/1", {}},
      {"xargs $cmd", "xargs $?@top/0", {"exec_forwarder"}},
      {"watch \"$cmd\"", "watch $?@top/0", {"exec_forwarder"}},
  });
}

TEST(ShellwordsNested, DepthLimit) {
  // Nested eight deep is walked; the code that would put its statements at
  // depth 9 is not.
  std::string code = "id";
  for (int i = 0; i < 8; ++i) {
    std::string quoted;
    for (char c : code) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted.push_back(c);
      }
    }
    code = "bash -c '" + quoted + "'";
  }
  Result eight = Parse(code, Generous());
  EXPECT_EQ(eight.status, "ok");
  ASSERT_EQ(eight.words.size(), 9u);
  EXPECT_EQ(eight.words.back().prog, "id");
  EXPECT_EQ(eight.words.back().depth, 8);
  Result nine = Parse("bash -c " + std::string("'") + "x" + "'", Generous());
  EXPECT_EQ(nine.status, "ok");

  std::string deeper = "bash -c 'echo $(echo $(echo $(echo $(echo $(echo $(echo $(bash -c id)))))))'";
  Result capped = Parse(deeper, Generous());
  EXPECT_EQ(capped.status, "capped");
  EXPECT_EQ(capped.opaque, Strings{"cap"});
}

TEST(ShellwordsNested, IsStdinPath) {
  for (const char* p : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/12", "/proc/thread-self/fd/3"}) {
    EXPECT_TRUE(IsStdinPath(p)) << p;
  }
  for (const char* p : {"/dev/fd/", "/dev/fd/x", "/dev/stdout", "stdin", "/proc/1/fd/0"}) {
    EXPECT_FALSE(IsStdinPath(p)) << p;
  }
}

}  // namespace
}  // namespace tovra::shellwords
