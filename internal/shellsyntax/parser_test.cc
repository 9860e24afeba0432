#include "internal/shellsyntax/parser.h"

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shellsyntax/corpus_for_test.h"
#include "internal/shellsyntax/dump.h"
#include "internal/shellsyntax/parse.h"
#include "internal/shellsyntax/printer.h"
#include "internal/shellsyntax/walk.h"

namespace tovra::shellsyntax {
namespace {

std::string DumpOf(std::string_view text, bool positions = false) {
  Program prog;
  SyntaxError err;
  if (!ParseInto(text, Limits{}, &prog, &err)) return "ERROR " + err.Text();
  return Dump(prog, positions);
}

TEST(ParserTest, TreeShapes) {
  struct Case {
    std::string text;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"echo hi", R"(Stmt(Call("echo" "hi")))"},
      {"echo a\\ b 'c d' $'e\\n' $\"f\"",
       R"(Stmt(Call("echo" "a\\ b" Word(Sgl["c d"]) Word(Sgl[$"e\\n"]) Word(Dbl[$]("f")))))"},
      {"ec\\\nho hi", R"(Stmt(Call("echo" "hi")))"},
      {"i\\\nf true; then :; fi", R"(Stmt(If(Stmt(Call("true")) Stmt(Call(":")))))"},
      {"a=1 b+=x c[1]=y d=(1 [k]=v) cmd",
       R"(Stmt(Call(Assign[a=]("1") Assign[b+=]("x") Assign[c=]("1" "y") Assign[d=](Array(Elem("1") Elem("k" "v"))) "cmd")))"},
      {"a && b || c",
       R"(Stmt(Bin[||](Stmt(Bin[&&](Stmt(Call("a")) Stmt(Call("b")))) Stmt(Call("c")))))"},
      {"a | b |& c",
       R"(Stmt(Bin[|&](Stmt(Bin[|](Stmt(Call("a")) Stmt(Call("b")))) Stmt(Call("c")))))"},
      {"! a & b", R"(Stmt[! &](Call("a")); Stmt(Call("b")))"},
      {"{ a; } >o", R"(Stmt(Block(Stmt(Call("a"))) Redir[>]("o")))"},
      {"( a )", R"(Stmt(Subshell(Stmt(Call("a")))))"},
      {"if a; then b; elif c; then d; else e; fi",
       R"(Stmt(If(Stmt(Call("a")) Stmt(Call("b")) If(Stmt(Call("c")) Stmt(Call("d")) If[else](Stmt(Call("e")))))))"},
      {"until a; do b; done", R"(Stmt(While[until](Stmt(Call("a")) Stmt(Call("b")))))"},
      {"for x in a b; do c; done", R"(Stmt(For(WordIter[in]("x" "a" "b") Stmt(Call("c")))))"},
      {"for ((i=0; i<2; i++)); do c; done",
       R"(Stmt(For(CStyleLoop(ABin[=]("i" "0") ABin[<]("i" "2") AUn[post++]("i")) Stmt(Call("c")))))"},
      {"select x; { c; }", R"(Stmt(For[select {}](WordIter("x") Stmt(Call("c")))))"},
      {"case $x in a|b) c;; *) ;& esac",
       R"(Stmt(Case(Word(Param[short x]) Item[;;]("a" "b" Stmt(Call("c"))) Item[;&]("*"))))"},
      {"f() { a; }", R"(Stmt(Func[()]("f" Stmt(Block(Stmt(Call("a")))))))"},
      {"function f ( a )", R"(Stmt(Func[function]("f" Stmt(Subshell(Stmt(Call("a")))))))"},
      {"local -r x=1 y \"$z\"",
       R"(Stmt(Decl("local" Assign[naked]("-r") Assign[x=]("1") Assign[y] Assign[naked](Word(Dbl(Param[short z]))))))"},
      {"export a=(1 2)", R"(Stmt(Decl("export" Assign[a=](Array(Elem("1") Elem("2"))))))"},
      {"time -p a | b", R"(Stmt(Time[-p](Stmt(Bin[|](Stmt(Call("a")) Stmt(Call("b")))))))"},
      {"coproc N { a; }", R"(Stmt(Coproc("N" Stmt(Block(Stmt(Call("a")))))))"},
      {"coproc a b", R"(Stmt(Coproc(Stmt(Call("a" "b")))))"},
      {"(( x += 2 * (y - 1) ))",
       R"(Stmt(ArithCmd(ABin[+=]("x" ABin[*]("2" AParen(ABin[-]("y" "1")))))))"},
      {"(( 1 + ))", R"(Stmt(ArithCmd[unparsed]("1 +")))"},
      {"((a) )", R"(Stmt(Subshell(Stmt(Subshell(Stmt(Call("a")))))))"},
      {"[[ -f a && ! ( $b =~ ^(x|y)$ ) ]]",
       R"(Stmt(Test(TBin[&&](TUn[-f]("a") TUn[!](TParen(TBin[=~](Word(Param[short b]) "^(x|y)$")))))))"},
      {"[[ a < b ]]", R"(Stmt(Test(TBin[<]("a" "b"))))"},
      {"let i++ 'j = 1'", R"(Stmt(Let(AUn[post++]("i") Word(Sgl["j = 1"]))))"},
      {"echo ${#x} ${!p*} ${a[@]:1:2} ${x//a/b} ${x:-$(id)} ${}",
       R"(Stmt(Call("echo" Word(Param[# x]) Word(Param[! p op!*]) Word(Param[a op:]("@" "1" "2")) Word(Param[x op//]("a" "b")) Word(Param[x op:-](Word(CmdSubst(Stmt(Call("id")))))) Word(Param[op?invalid]))))"},
      {"echo `a \\`b\\``", R"(Stmt(Call("echo" Word(CmdSubst[`](Stmt(Call("a" Word(CmdSubst[`](Stmt(Call("b")))))))))))"},
      {"echo $((1+2)) $[3] $(( (4) ))",
       R"(Stmt(Call("echo" Word(Arith(ABin[+]("1" "2"))) Word(Arith[[]("3")) Word(Arith(AParen("4"))))))"},
      {"echo $((a) )", R"(Stmt(Call("echo" Word(CmdSubst(Stmt(Subshell(Stmt(Call("a")))))))))"},
      {"diff <(a) >(b)", R"(Stmt(Call("diff" Word(ProcSubst[<](Stmt(Call("a")))) Word(ProcSubst[>](Stmt(Call("b")))))))"},
      {"ls @(a|b).c", R"(Stmt(Call("ls" Word(ExtGlob[@"a|b"] ".c"))))"},
      {"a 2>&1 {fd}>x &>>y <<<z",
       R"(Stmt(Call("a") Redir[2>&]("1") Redir[{fd}>]("x") Redir[&>>]("y") Redir[<<<]("z")))"},
      {"cat <<A <<-'B'\nx $y\nA\n\tz\n\tB\n",
       R"(Stmt(Call("cat") Redir[<< delim="A"]("A" Word("x " Param[short y] "\n")) Redir[<<- quoted delim="B"](Word(Sgl["B"]) "z\n")))"},
      {"echo \"a $b `c` $(d)\"",
       R"(Stmt(Call("echo" Word(Dbl("a " Param[short b] " " CmdSubst[`](Stmt(Call("c"))) " " CmdSubst(Stmt(Call("d"))))))))"},
      {"# only a comment", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpOf(c.text), c.tree) << c.text;
  }
}

TEST(ParserTest, Positions) {
  struct Case {
    std::string text;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"echo hi", R"(Stmt@0-7(Call@0-7(Word@0-4("echo"@0-4) Word@5-7("hi"@5-7))))"},
      {"a=1 b", R"(Stmt@0-5(Call@0-5(Assign[a=]@0-3(Word@2-3("1"@2-3)) Word@4-5("b"@4-5))))"},
      // The continuation lies inside the literal's span; its value drops it.
      {"e\\\ncho", R"(Stmt@0-6(Call@0-6(Word@0-6("echo"@0-6))))"},
      {"x | y", R"(Stmt@0-5(Bin[|]@0-5(Stmt@0-1(Call@0-1(Word@0-1("x"@0-1))) Stmt@4-5(Call@4-5(Word@4-5("y"@4-5))))))"},
      {"`a`", R"(Stmt@0-3(Call@0-3(Word@0-3(CmdSubst[`]@0-3(Stmt@1-2(Call@1-2(Word@1-2("a"@1-2))))))))"},
      {">o", R"(Stmt@0-2(Redir[>]@0-2(Word@1-2("o"@1-2))))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpOf(c.text, true), c.tree) << c.text;
  }
}

TEST(ParserTest, PositionsOfTheCorpusLieInsideTheirParents) {
  for (const auto& entry : testing::LoadCorpus(testing::CorpusPath())) {
    Program prog;
    SyntaxError err;
    if (!ParseInto(entry.text, Limits{}, &prog, &err)) continue;
    std::vector<const Node*> kids;
    Walk(prog, [&](const Node* n) {
      EXPECT_LE(n->pos, n->end) << entry.text;
      EXPECT_LE(n->end, entry.text.size()) << entry.text;
      kids.clear();
      Children(n, &kids);
      for (const Node* k : kids) {
        // Here-document bodies follow the line of their redirection.
        const auto* r = As<Redirect>(n);
        if (r != nullptr && k == r->hdoc) continue;
        if (n->kind == Kind::kStmt || n->kind == Kind::kBinaryCmd || n->kind == Kind::kCallExpr) continue;
        EXPECT_GE(k->pos, n->pos) << entry.text << " in " << KindName(n->kind);
        EXPECT_LE(k->end, n->end) << entry.text << " in " << KindName(n->kind);
      }
      return true;
    });
  }
}

TEST(ParserTest, PrintedTreesParseToTheSameTree) {
  std::vector<std::string> texts;
  for (const auto& entry : testing::LoadCorpus(testing::CorpusPath())) texts.push_back(entry.text);
  int parsed = 0;
  for (const std::string& text : texts) {
    Program prog;
    SyntaxError err;
    if (!ParseInto(text, Limits{}, &prog, &err)) continue;
    ++parsed;
    std::string printed = Print(prog);
    Program again;
    ASSERT_TRUE(ParseInto(printed, Limits{}, &again, &err)) << text << "\nprinted: " << printed << "\n" << err.Text();
    EXPECT_EQ(Dump(again), Dump(prog)) << text << "\nprinted: " << printed;
    EXPECT_EQ(Print(again), printed) << text;
  }
  EXPECT_GT(parsed, 200);
}

// The nodes live in blocks the program owns: a tree of many blocks keeps
// every node where it was across moves, and a program moved over another
// leaves only its own tree.
TEST(ParserTest, TreesSurviveMovesOfTheirProgram) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "f" + std::to_string(i) + " \"$x\" 'a' $(b c) | d >e; ";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_GT(parsed->NodeCount(), 4000u);
  const std::string dump = Dump(*parsed);
  const Stmt* first = parsed->Stmts().front();
  Program moved(std::move(*parsed));
  EXPECT_EQ(moved.Stmts().front(), first);
  EXPECT_EQ(Dump(moved), dump);
  auto other = Parse("small one");
  ASSERT_TRUE(other);
  *other = std::move(moved);
  EXPECT_EQ(other->Stmts().front(), first);
  EXPECT_EQ(Dump(*other), dump);
  EXPECT_EQ(Print(*other), Print(*Parse(text)));
}

TEST(ParserTest, KeptStringsLiveAsLongAsTheProgramAcrossMovesAndBlocks) {
  Program prog;
  std::vector<std::pair<std::string_view, std::string>> kept;
  for (int i = 0; i < 300; ++i) {
    std::string s = std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)) + std::to_string(i);
    kept.emplace_back(prog.Keep(s), s);
    prog.New<Lit>(0, 0);
  }
  const std::string big(100000, 'x');  // larger than any block
  kept.emplace_back(prog.Keep(big), big);
  kept.emplace_back(prog.Keep(""), "");
  kept.emplace_back(prog.Keep("after"), "after");
  Program moved(std::move(prog));
  for (const auto& [view, want] : kept) EXPECT_EQ(view, want);
}

TEST(ParserTest, PrintNodeOfParts) {
  Program prog;
  SyntaxError err;
  ASSERT_TRUE(ParseInto("echo \"${x:-`id`}\" $((a+1)) @(b|c) <(d)", Limits{}, &prog, &err));
  const auto* call = As<CallExpr>(prog.Stmts()[0]->cmd);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(PrintNode(call->args[1]), "\"${x:-`id`}\"");
  EXPECT_EQ(PrintNode(call->args[2]), "$((a + 1))");
  EXPECT_EQ(PrintNode(call->args[3]->parts[0]), "@(b|c)");
  EXPECT_EQ(PrintNode(call->args[4]), "<(d)");
}

TEST(ParserTest, ErrorsSayWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"if true; then fi", "line 1, column 15: unexpected \"fi\""},
      {"echo a;;", "line 1, column 7: unexpected \";;\""},
      {"a &; b", "line 1, column 4: unexpected \";\""},
      {"echo 'x", "line 1, column 6: unclosed single quote"},
      {"echo \"x", "line 1, column 6: unclosed double quote"},
      {"echo $(a", "line 1, column 6: unclosed \"$(\""},
      {"echo ${x", "line 1, column 6: unclosed \"${\""},
      {"echo `a", "line 1, column 6: unclosed backquote"},
      {"a\n  | b", "line 2, column 3: unexpected \"|\""},
      {"{ a; }\nwhile a; do b\n", "line 3, column 1: expected \"done\" to close \"do\" opened at offset 7"},
      {"cat <", "line 1, column 6: expected a word after \"<\", found end of input"},
      {"f() x", "line 1, column 5: expected a compound command as a function body, found \"x\""},
      {"[[ a b ]]", "line 1, column 6: expected a conditional binary operator, found \"b\""},
      {"[[ -f ]]", "line 1, column 7: unexpected \"]]\" in a conditional expression"},
      {"for ((i=0; i<3)); do :; done", "line 1, column 5: a for loop's \"((\" needs exactly three expressions"},
      {"echo a=(1)", "line 1, column 8: unexpected \"(\""},
      {"case x in a) b", "line 1, column 15: expected \"esac\" to close \"case\" opened at offset 0"},
      {"echo @(a", "line 1, column 6: unclosed \"@(\""},
  };
  for (const Case& c : cases) {
    Program prog;
    SyntaxError err;
    EXPECT_FALSE(ParseInto(c.text, Limits{}, &prog, &err)) << c.text;
    EXPECT_EQ(err.Text(), c.error) << c.text;
    EXPECT_EQ(err.kind, SyntaxErrorKind::kSyntax) << c.text;
    EXPECT_TRUE(prog.Stmts().empty());
  }
}

TEST(ParserTest, ParseWrapsTheErrorWithItsPosition) {
  auto r = Parse("echo )");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "shellsyntax: line 1, column 6: unexpected \")\"");
  EXPECT_TRUE(Is(r.error(), kErrSyntax));
  const auto* d = As<SyntaxErrorDetail>(r.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->error.offset, 5u);

  auto ok = Parse("echo hi");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Text(), "echo hi");
  EXPECT_EQ(ok->Stmts().size(), 1u);
}

TEST(ParserTest, LengthLimit) {
  std::string text(65536, 'a');
  Program prog;
  SyntaxError err;
  EXPECT_TRUE(ParseInto(text, Limits{}, &prog, &err));
  text += 'a';
  EXPECT_FALSE(ParseInto(text, Limits{}, &prog, &err));
  EXPECT_EQ(err.kind, SyntaxErrorKind::kTooLong);
  EXPECT_EQ(err.message, "the text is 65537 bytes, longer than the limit of 65536");
  auto r = Parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrTooLong));
}

// Nesting of every kind the parser descends into, n levels deep.
std::vector<std::pair<std::string, std::string>> Nestings(int n) {
  auto rep = [](std::string_view s, int k) {
    std::string out;
    for (int i = 0; i < k; ++i) out += s;
    return out;
  };
  return {
      {"subshell", rep("( ", n) + "a" + rep(" )", n)},
      {"command substitution", rep("$(", n) + "a" + rep(")", n)},
      {"process substitution", "cat " + rep("<(cat ", n) + "a" + rep(")", n)},
      {"block", rep("{ ", n) + "a; " + rep("}; ", n)},
      {"if", rep("if a; then ", n) + "b" + rep("; fi", n)},
      {"double quotes", "echo " + rep("\"$(", n) + "a" + rep(")\"", n)},
      {"parameter", "echo " + rep("${x:-", n) + "a" + rep("}", n)},
      {"arithmetic", "echo $((" + rep("(", n) + "1" + rep(")", n) + "))"},
      {"unary minus", "echo $((" + rep("- ", n) + "1))"},
      {"power", "echo $((1" + rep(" ** 1", n) + "))"},
      {"assignment", "echo $((a" + rep(" = a", n) + "))"},
      {"negation", rep("! ", n) + "a"},
      {"test", "[[ " + rep("( ", n) + "a" + rep(" )", n) + " ]]"},
      {"array", "a=(" + rep("$(b=(", n / 2) + "c" + rep("))", n / 2) + ")"},
      {"pipeline", rep("a | ", n) + "b"},
      {"and-or", rep("a && ", n) + "b"},
  };
}

TEST(ParserTest, DepthLimit) {
  for (const auto& [name, text] : Nestings(100)) {
    Program prog;
    SyntaxError err;
    EXPECT_TRUE(ParseInto(text, Limits{}, &prog, &err)) << name << ": " << err.Text();
  }
  for (const auto& [name, text] : Nestings(2000)) {
    if (name == "pipeline" || name == "and-or" || name == "power" || name == "assignment" || name == "negation" ||
        name == "unary minus" || name == "arithmetic") {
      continue;  // flat, or an expression that falls back to plain text
    }
    Program prog;
    SyntaxError err;
    ASSERT_FALSE(ParseInto(text, Limits{}, &prog, &err)) << name;
    EXPECT_EQ(err.kind, SyntaxErrorKind::kTooDeep) << name << ": " << err.Text();
    EXPECT_EQ(err.message, "nesting deeper than 256 levels") << name;
  }
  auto r = Parse(Nestings(300)[0].second);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrTooDeep));
}

// The deepest input the limits let through is parsed, printed and walked on
// a thread with a quarter of the usual stack.
TEST(ParserTest, DeepestInputFitsASmallStack) {
  struct Job {
    std::vector<std::pair<std::string, std::string>> inputs;
    std::vector<std::string> failures;
  } job{Nestings(240), {}};
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const auto& [name, text] : j->inputs) {
      Program prog;
      SyntaxError err;
      if (!ParseInto(text, Limits{}, &prog, &err)) {
        if (err.kind != SyntaxErrorKind::kTooDeep) j->failures.push_back(name + ": " + err.Text());
        continue;
      }
      std::string printed = Print(prog);
      size_t count = 0;
      Walk(prog, [&](const Node*) {
        ++count;
        return true;
      });
      if (printed.empty() || count == 0) j->failures.push_back(name + ": nothing printed or walked");
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // AddressSanitizer's red zones make every frame several times larger; the
  // 2 MiB bound is what a normal build must fit.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = size_t{16} << 20;
#else
  constexpr size_t kStack = size_t{2} << 20;
#endif
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.failures.empty()) << job.failures.front();
}

TEST(WalkTest, SourceOrderAndStoppingDescent) {
  Program prog;
  SyntaxError err;
  ASSERT_TRUE(ParseInto(">o a \"$(b c)\" d | e; f", Limits{}, &prog, &err));
  std::vector<std::string> lits;
  Walk(prog, [&](const Node* n) {
    if (const auto* l = As<Lit>(n)) lits.push_back(std::string(l->value));
    return true;
  });
  EXPECT_EQ(lits, (std::vector<std::string>{"o", "a", "b", "c", "d", "e", "f"}));

  lits.clear();
  Walk(prog, [&](const Node* n) {
    if (const auto* l = As<Lit>(n)) lits.push_back(std::string(l->value));
    return n->kind != Kind::kCmdSubst;
  });
  EXPECT_EQ(lits, (std::vector<std::string>{"o", "a", "d", "e", "f"}));
}

// The walk visits what a recursive descent over Children visits, in its
// order, for trees wider and deeper than its inline stack, for redirections
// between the words, and for a visitor that walks again inside its call.
TEST(WalkTest, MatchesRecursiveDescent) {
  std::string wide = "echo";
  for (int i = 0; i < 300; ++i) wide += " w" + std::to_string(i);
  std::string deep = "x";
  for (int i = 0; i < 60; ++i) deep = "(" + deep + ")";
  std::string subst = "a";
  for (int i = 0; i < 40; ++i) subst = "b \"$(" + subst + ")\" c";
  const std::vector<std::string> cases = {
      wide, deep, subst, "a >x b <y c 2>&1 d", "cat <<EOF >out\nbody $v\nEOF\n", "for i in 1 2; do f $i; done",
      "x=(1 2 [3]=4) y=$((1+2*3)) z",
  };
  for (const std::string& src : cases) {
    Program prog;
    SyntaxError err;
    ASSERT_TRUE(ParseInto(src, Limits{}, &prog, &err)) << src;
    std::vector<const Node*> want;
    const std::function<void(const Node*)> descend = [&](const Node* n) {
      want.push_back(n);
      std::vector<const Node*> kids;
      Children(n, &kids);
      for (const Node* k : kids) descend(k);
    };
    for (const Stmt* st : prog.Stmts()) descend(st);

    std::vector<const Node*> got;
    const std::function<bool(const Node*)> as_function = [&](const Node* n) {
      got.push_back(n);
      return true;
    };
    Walk(prog, as_function);
    EXPECT_EQ(got, want) << src;

    // Each node walked again from inside the visitor: the inner walks see
    // the node's subtree, and the outer walk goes on where it was.
    got.clear();
    size_t inner = 0;
    Walk(prog, [&](const Node* n) {
      got.push_back(n);
      Walk(n, [&](const Node*) {
        ++inner;
        return true;
      });
      return true;
    });
    EXPECT_EQ(got, want) << src;
    EXPECT_GE(inner, want.size()) << src;
  }
}

}  // namespace
}  // namespace tovra::shellsyntax
