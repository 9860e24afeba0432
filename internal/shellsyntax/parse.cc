#include "internal/shellsyntax/parse.h"

#include <memory>

namespace tovra::shellsyntax {

Result<Program> Parse(std::string_view text, const Limits& limits) {
  Program prog;
  SyntaxError err;
  if (ParseInto(text, limits, &prog, &err)) return prog;
  const Sentinel* kind = &kErrSyntax;
  if (err.kind == SyntaxErrorKind::kTooLong) kind = &kErrTooLong;
  if (err.kind == SyntaxErrorKind::kTooDeep) kind = &kErrTooDeep;
  Error e = WrapAs(Error(*kind), "shellsyntax: " + err.Text());
  return Fail(e.WithDetail(std::make_shared<SyntaxErrorDetail>(std::move(err))));
}

}  // namespace tovra::shellsyntax
