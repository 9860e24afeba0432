#include "internal/shellwords/parse.h"

#include "internal/shellwords/deadline.h"
#include "internal/shellwords/depth.h"
#include "internal/shellwords/hash.h"
#include "internal/shellwords/statements.h"
#include "internal/shellwords/tables.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

namespace {

Result Refused(std::string_view status, std::string_view reason) {
  Result r;
  r.status = std::string(status);
  r.opaque.emplace_back(reason);
  return r;
}

Result ParseNow(const std::string& text, Options opt) {
  Walker w(opt);
  auto prog = Walker::ParseProgram(text);
  if (!prog) return Refused(kStatusParseFailed, kReasonParseFailed);
  WalkProgram(w, *prog);
  return w.Finish();
}

}  // namespace

Result Parse(std::string_view text, Options options) {
  if (text.empty()) return Result{.status = std::string(kStatusNone)};
  std::string digest = CommandHash(text);
  if (text.size() > kMaxInputBytes || LexicalDepth(text) > kMaxLexicalDepth) {
    Result r = Refused(kStatusCapped, kReasonCap);
    r.sha256 = std::move(digest);
    return r;
  }
  // The tables are built before the worker starts, so no analysis ever
  // waits on their construction under its deadline.
  GetTables();
  std::chrono::nanoseconds timeout =
      options.timeout > std::chrono::nanoseconds::zero() ? options.timeout : kDefaultTimeout;
  std::optional<Result> got = RunWithDeadline<Result>(
      timeout, [text = std::string(text), options] { return ParseNow(text, options); },
      [] { return Refused(kStatusParseFailed, kReasonParseFailed); });
  Result r = got ? std::move(*got) : Refused(kStatusParseFailed, kReasonParseFailed);
  r.sha256 = std::move(digest);
  return r;
}

}  // namespace tovra::shellwords
