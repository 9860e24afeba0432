// The property every input must keep, shared by the fuzz target and the
// replay test: parsing returns (no crash, no hang), a tree's spans lie in
// the text and, with round_trip, a parsed tree prints to text that parses
// to the same tree. Returns an empty string when the property holds, else
// what broke.
#pragma once

#include <string>
#include <string_view>

#include "internal/shellsyntax/dump.h"
#include "internal/shellsyntax/parser.h"
#include "internal/shellsyntax/printer.h"
#include "internal/shellsyntax/walk.h"

namespace tovra::shellsyntax {

inline std::string CheckParseProperty(std::string_view text, bool round_trip = true) {
  Limits limits;
  Program prog;
  SyntaxError err;
  if (!ParseInto(text, limits, &prog, &err)) {
    if (err.offset > text.size() && err.kind != SyntaxErrorKind::kTooLong) return "error offset past the end";
    if (err.message.empty()) return "error without a message";
    return "";
  }
  std::string bad;
  Walk(prog, [&](const Node* n) {
    if (n->pos > n->end || n->end > text.size()) bad = "span out of the text";
    return bad.empty();
  });
  if (!bad.empty()) return bad;
  std::string printed = Print(prog);
  if (!round_trip) return "";
  Program again;
  if (!ParseInto(printed, limits, &again, &err)) {
    // Printing may lengthen a text near the limits; only a syntax error counts.
    if (err.kind != SyntaxErrorKind::kSyntax) return "";
    return "printed text does not parse: " + err.Text() + " in: " + printed;
  }
  if (Dump(prog) != Dump(again)) return "round trip changed the tree: " + printed;
  return "";
}

// The nodes that are printed on their own (a word part that expands, in a
// word or a here-document body) must read back as the same part, and the
// statements kept before a syntax error must print as a program that reads
// back as them. Returns an empty string when that holds, else what broke.
inline std::string CheckPrintedNodes(std::string_view text) {
  Limits limits;
  Program prog;
  SyntaxError err;
  const bool complete = ParseUpToError(text, limits, &prog, &err);
  if (!complete && err.kind != SyntaxErrorKind::kSyntax) return "";
  std::string bad;
  if (!complete && !prog.Stmts().empty()) {
    const std::string printed = Print(prog);
    Program again;
    if (!ParseInto(printed, limits, &again, &err)) {
      if (err.kind == SyntaxErrorKind::kSyntax) return "printed statements do not parse: " + printed;
    } else if (Dump(prog) != Dump(again)) {
      return "printed statements read back differently: " + printed;
    }
  }
  // Where each part stands: inside double quotes, in a here-document body,
  // or in a plain word; each is read back in the same place.
  enum class Where { kWord, kDouble, kHeredoc };
  std::vector<std::pair<const Node*, Where>> parts;
  Walk(prog, [&](const Node* n) {
    if (const auto* d = As<DblQuoted>(n)) {
      for (const Node* p : d->parts) parts.emplace_back(p, Where::kDouble);
    } else if (const auto* r = As<Redirect>(n); r != nullptr && r->hdoc != nullptr) {
      for (const Node* p : r->hdoc->parts) parts.emplace_back(p, Where::kHeredoc);
    } else if (const auto* w = As<Word>(n)) {
      for (const Node* p : w->parts) parts.emplace_back(p, Where::kWord);
    }
    return true;
  });
  for (const auto& [n, where] : parts) {
    switch (n->kind) {
      case Kind::kSglQuoted:
        if (!static_cast<const SglQuoted*>(n)->dollar) continue;
        break;
      case Kind::kDblQuoted:
        if (!static_cast<const DblQuoted*>(n)->dollar) continue;
        break;
      case Kind::kParamExp:
      case Kind::kCmdSubst:
      case Kind::kArithmExp:
      case Kind::kProcSubst:
      case Kind::kExtGlob: break;
      default: continue;
    }
    const std::string printed = PrintNode(n);
    std::string source;
    if (where == Where::kDouble) {
      source = "x \"" + printed + "\"";
    } else if (where == Where::kHeredoc) {
      source = "x <<TOVRA_CHECK_END\n" + printed + "\nTOVRA_CHECK_END\n";
    } else {
      source = "x " + printed;
    }
    Program again;
    SyntaxError e2;
    if (!ParseInto(source, limits, &again, &e2)) {
      if (e2.kind != SyntaxErrorKind::kSyntax) continue;
      return "printed part does not parse: " + printed;
    }
    const Node* part = nullptr;
    if (again.Stmts().size() == 1) {
      const Stmt* st = again.Stmts()[0];
      const auto* c = As<CallExpr>(st->cmd);
      if (where == Where::kHeredoc) {
        if (st->redirs.size() == 1 && st->redirs[0]->hdoc != nullptr && st->redirs[0]->hdoc->parts.size() == 2) {
          part = st->redirs[0]->hdoc->parts[0];
        }
      } else if (c != nullptr && st->redirs.empty() && c->args.size() == 2 && c->args[1]->parts.size() == 1) {
        part = c->args[1]->parts[0];
        if (where == Where::kDouble) {
          const auto* d = As<DblQuoted>(part);
          part = d != nullptr && d->parts.size() == 1 ? d->parts[0] : nullptr;
        }
      }
    }
    if (part == nullptr || Dump(part) != Dump(n)) return "printed part reads back differently: " + printed;
  }
  return bad;
}

}  // namespace tovra::shellsyntax
