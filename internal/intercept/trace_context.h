// The trace one agent's requests carry in the X-Tovra-Trace header: a trace
// id and a depth, written "<id>.<depth>".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::intercept {

inline constexpr std::string_view kTraceHeader = "X-Tovra-Trace";

struct TraceContext {
  std::string trace_id;  // JSON "trace_id"
  int depth = 0;         // JSON "depth"

  TraceContext Child() const { return {trace_id, depth + 1}; }
  std::string String() const;
};

// The trace of a header value (white space trimmed): the text after the last
// '.' is the depth when it is a signed decimal, the rest the id; otherwise
// the whole text is the id at depth 0. nullopt for an empty value.
std::optional<TraceContext> ParseTraceHeader(std::string_view value);

// A new root trace with a random version-4 UUID as its id. A failing random
// source gives nullopt and one error line: the request goes on without a
// new trace.
std::optional<TraceContext> NewTraceContext();

// Tests: replaces the random source of NewTraceContext (null restores it).
void SetTraceRandomForTest(std::function<Result<crypto::Secret>(std::size_t)> source);

}  // namespace tovra::intercept
