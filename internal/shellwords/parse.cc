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

Result ParseNow(std::string_view text, Options opt, std::chrono::steady_clock::time_point deadline) {
  Walker w(opt);
  w.deadline = deadline;
  auto prog = Walker::ParseProgram(text);
  if (!prog || std::chrono::steady_clock::now() >= deadline) {
    return Refused(kStatusParseFailed, kReasonParseFailed);
  }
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
  std::chrono::nanoseconds timeout =
      options.timeout > std::chrono::nanoseconds::zero() ? options.timeout : kDefaultTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Result> got;
  if (options.on_calling_thread) {
    try {
      got = ParseNow(text, options, deadline);
    } catch (...) {
      got.reset();
    }
  } else {
    got = RunWithDeadline<Result>(
        timeout,
        [text = std::string(text), options, deadline] { return ParseNow(text, options, deadline); },
        [] { return Refused(kStatusParseFailed, kReasonParseFailed); });
  }
  Result r = got ? std::move(*got) : Refused(kStatusParseFailed, kReasonParseFailed);
  r.sha256 = std::move(digest);
  return r;
}

}  // namespace tovra::shellwords
