#include "internal/shellsyntax/reprint.h"

#include "internal/shellsyntax/dump.h"
#include "internal/shellsyntax/parser.h"
#include "internal/shellsyntax/printer.h"

namespace tovra::shellsyntax {

std::optional<std::string> PrintReadingBack(const Program& prog) {
  std::string printed = Print(prog);
  Program again;
  SyntaxError err;
  if (!ParseInto(printed, Limits{}, &again, &err)) return std::nullopt;
  if (Dump(again) != Dump(prog)) return std::nullopt;
  return printed;
}

std::optional<std::string> PrintPartReadingBack(const Node* part, PartPlace place) {
  if (part == nullptr) return std::nullopt;
  std::string printed = PrintNode(part);
  // A delimiter no printed part holds on a line of its own: a body line
  // equal to it would end the here-document early, which the comparison
  // below then refuses.
  static constexpr std::string_view kEnd = "TOVRA_REPRINT_END";
  std::string source;
  switch (place) {
    case PartPlace::kWord: source = "x " + printed; break;
    case PartPlace::kDoubleQuoted: source = "x \"" + printed + "\""; break;
    case PartPlace::kHeredoc:
      source = "x <<" + std::string(kEnd) + "\n" + printed + "\n" + std::string(kEnd) + "\n";
      break;
  }
  Program again;
  SyntaxError err;
  if (!ParseInto(source, Limits{}, &again, &err) || again.Stmts().size() != 1) return std::nullopt;
  const Stmt* st = again.Stmts()[0];
  const Node* read = nullptr;
  if (place == PartPlace::kHeredoc) {
    if (st->redirs.size() == 1 && st->redirs[0]->hdoc != nullptr && st->redirs[0]->hdoc->parts.size() == 2) {
      read = st->redirs[0]->hdoc->parts[0];
    }
  } else if (const auto* c = As<CallExpr>(st->cmd);
             c != nullptr && st->redirs.empty() && c->args.size() == 2 && c->args[1]->parts.size() == 1) {
    read = c->args[1]->parts[0];
    if (place == PartPlace::kDoubleQuoted) {
      const auto* d = As<DblQuoted>(read);
      read = d != nullptr && d->parts.size() == 1 ? d->parts[0] : nullptr;
    }
  }
  if (read == nullptr || Dump(read) != Dump(part)) return std::nullopt;
  return printed;
}

}  // namespace tovra::shellsyntax
