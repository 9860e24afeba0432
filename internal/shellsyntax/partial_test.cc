// The statements before a syntax error, and the printing of the trees that
// are printed again after such a parse or an edit of word parts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shellsyntax/dump.h"
#include "internal/shellsyntax/fuzz_check.h"
#include "internal/shellsyntax/parser.h"
#include "internal/shellsyntax/printer.h"
#include "internal/shellsyntax/reprint.h"
#include "internal/shellsyntax/walk.h"

namespace tovra::shellsyntax {
namespace {

TEST(ParseUpToErrorTest, KeepsTheStatementsBeforeTheError) {
  struct Case {
    std::string text;
    bool complete;
    std::string kept;  // Dump of the statements kept
  };
  const std::vector<Case> cases = {
      {"echo ok", true, "Stmt(Call(\"echo\" \"ok\"))"},
      {"echo ok; if", false, "Stmt(Call(\"echo\" \"ok\"))"},
      {"curl a.corp.example; if", false, "Stmt(Call(\"curl\" \"a.corp.example\"))"},
      {"a\nb; c )", false, "Stmt(Call(\"a\")); Stmt(Call(\"b\")); Stmt(Call(\"c\"))"},
      {"if", false, ""},
      {"a && if", false, ""},
      // The body of a here-document is part of its statement: a statement
      // whose body was never read is not kept.
      {"cat <<EOF; if", false, ""},
      {"cat <<EOF\nx\nEOF\nfi", false, "Stmt(Call(\"cat\") Redir[<< delim=\"EOF\"](\"EOF\" \"x\\n\"))"},
  };
  for (const Case& c : cases) {
    Program prog;
    SyntaxError err;
    EXPECT_EQ(ParseUpToError(c.text, {}, &prog, &err), c.complete) << c.text;
    EXPECT_EQ(Dump(prog), c.kept) << c.text;
  }
  Program prog;
  SyntaxError err;
  EXPECT_FALSE(ParseUpToError(std::string(65537, 'a'), {}, &prog, &err));
  EXPECT_EQ(err.kind, SyntaxErrorKind::kTooLong);
  EXPECT_TRUE(prog.Stmts().empty());
}

// Inputs whose printing did not read back as the same tree: a substitution
// with a here-document inside a body printed at the end of the text (the
// printer crashed on it), <<- bodies with tabs behind a line continuation,
// and here-documents inside backquotes that run into the closing backquote
// or whose stripped lines read as the delimiter of a body around them.
TEST(PrinterRoundTripTest, HereDocumentsAndBackquotes) {
  const std::vector<std::string> cases = {
      "cat <<EOF\n$(cat <<X\nin\nX\n)",
      "<<-b\n\\\n\tx",
      "<<-b\n\\\n\t",
      "<<EOF\n`<<EOF`",
      "<<EOF\n`<<EOF\n\n`",
      "<<EOF\n`<<-\"\"\n\tEOF\n`",
      "<<EOF\n`<<-\"EOF\"\n\tEOF\n*`",
      "echo `cat <<EOF\nhi\nEOF\n`",
      "<<EOF $(\nEOF\n)<$(<<'EOF'\nEOF\n)",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(CheckParseProperty(c), "") << c;
    EXPECT_EQ(CheckPrintedNodes(c), "") << c;
  }
}

// What the printer cannot render faithfully is refused, not passed on: a
// substitution inside double quotes whose here-document body waits on the
// line after it prints with the body behind its closing parenthesis.
TEST(ReprintTest, RefusesTextThatDoesNotReadBack) {
  Program prog;
  SyntaxError err;
  ASSERT_TRUE(ParseInto("x \"`\"$(<<F)\"\n$`\"", {}, &prog, &err)) << err.Text();
  const Node* inner = nullptr;
  Walk(prog, [&](const Node* n) {
    if (const auto* c = As<CmdSubst>(n); c != nullptr && !c->backquote) inner = n;
    return true;
  });
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(PrintPartReadingBack(inner, PartPlace::kDoubleQuoted), std::nullopt);

  ASSERT_TRUE(ParseInto("echo \"a $(date) b\" ${x:-y}; cat <<E\n$HOME `id`\nE\n", {}, &prog, &err));
  EXPECT_EQ(PrintReadingBack(prog), Print(prog));
  std::vector<std::pair<const Node*, PartPlace>> parts;
  Walk(prog, [&](const Node* n) {
    if (const auto* d = As<DblQuoted>(n)) {
      for (const Node* p : d->parts) parts.emplace_back(p, PartPlace::kDoubleQuoted);
    } else if (const auto* r = As<Redirect>(n); r != nullptr && r->hdoc != nullptr) {
      for (const Node* p : r->hdoc->parts) parts.emplace_back(p, PartPlace::kHeredoc);
    }
    return true;
  });
  int printed = 0;
  for (const auto& [p, place] : parts) {
    if (p->kind == Kind::kLit) continue;
    EXPECT_EQ(PrintPartReadingBack(p, place), PrintNode(p)) << PrintNode(p);
    ++printed;
  }
  EXPECT_EQ(printed, 3);  // $(date), $HOME, `id`
}

}  // namespace
}  // namespace tovra::shellsyntax
