// The kind of shortfall a drop reason stands for.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tovra::drops {

// An unsigned 8-bit value; values above kTruncation may occur (they are
// invalid and print as "unclassified").
enum class Class : std::uint8_t {
  kUnclassified = 0,  // no class: the zero value
  kLoss = 1,          // the item itself did not reach its destination
  kAnalysis = 2,      // the item went on, but an analysis or routing step was skipped
  kSuppression = 3,   // the item was held back by a filter or roll-up
  kTruncation = 4,    // the item went on with part of its content cut or masked
};

// "unclassified", "loss", "analysis", "suppression" or "truncation"; any value
// above 4 is "unclassified".
std::string_view String(Class c);

// True for kLoss to kTruncation.
bool Valid(Class c);

}  // namespace tovra::drops

template <>
struct fmt::formatter<tovra::drops::Class> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovra::drops::Class c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovra::drops::String(c), ctx);
  }
};
