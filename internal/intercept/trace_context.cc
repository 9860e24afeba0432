#include "internal/intercept/trace_context.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/crypto/random.h"
#include "internal/log/log.h"

namespace tovra::intercept {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::function<Result<crypto::Secret>(std::size_t)>& RandomSource() {
  static std::function<Result<crypto::Secret>(std::size_t)> source;
  return source;
}

}  // namespace

void SetTraceRandomForTest(std::function<Result<crypto::Secret>(std::size_t)> source) {
  RandomSource() = std::move(source);
}

std::string TraceContext::String() const { return fmt::format("{}.{}", trace_id, depth); }

std::optional<TraceContext> ParseTraceHeader(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  const std::size_t dot = value.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < value.size()) {
    std::string_view rest = value.substr(dot + 1);
    // A leading '+' is a sign too.
    std::string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;
    int depth = 0;
    if (!digits.empty() && !(rest.starts_with('+') && digits.starts_with('-'))) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        return TraceContext{std::string(value.substr(0, dot)), depth};
      }
    }
  }
  return TraceContext{std::string(value), 0};
}

std::optional<TraceContext> NewTraceContext() {
  Result<crypto::Secret> r = RandomSource() ? RandomSource()(16) : crypto::RandomBytes(16);
  if (!r) {
    log::Error("trace: the random source failed, this request goes on without a new trace: {}", r.error().Text());
    return std::nullopt;
  }
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = r->bytes()[i];
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return TraceContext{fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                                  b[13], b[14], b[15]),
                      0};
}

}  // namespace tovra::intercept
