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

}  // namespace tovra::shellsyntax
