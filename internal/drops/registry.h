// The process-wide registry of declared drop reasons. Declarations run from
// package start-up code only (see drops.h for the pattern); the registry only
// grows. Declaring a pair with an empty layer or name, or one pair with two
// classes, is a programming error of the declaring package: the program
// prints the conflict to standard error and stops, at start-up.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string_view>

#include "internal/drops/class.h"
#include "internal/drops/reason.h"

namespace tovra::drops {

namespace detail {
Reason Declare(Class c, std::string_view layer, std::string_view name,
               std::span<const std::string_view> further);

template <class... More>
concept Names = (std::convertible_to<const More&, std::string_view> && ...);

template <class... More>
Reason DeclareAll(Class c, std::string_view layer, std::string_view name, const More&... more) {
  const std::array<std::string_view, sizeof...(More)> further{std::string_view(more)...};
  return Declare(c, layer, name, std::span<const std::string_view>(further));
}
}  // namespace detail

// Each declares name and every further name under layer with its own class,
// and returns the Reason of name. Further names are the run-time names that
// call sites later substitute with Reason::Named; declaring them makes them
// count as declared. Declaring the same pair with the same class again is
// accepted and changes nothing.
template <class... More>
  requires detail::Names<More...>
Reason Loss(std::string_view layer, std::string_view name, const More&... more) {
  return detail::DeclareAll(Class::kLoss, layer, name, more...);
}
template <class... More>
  requires detail::Names<More...>
Reason Analysis(std::string_view layer, std::string_view name, const More&... more) {
  return detail::DeclareAll(Class::kAnalysis, layer, name, more...);
}
template <class... More>
  requires detail::Names<More...>
Reason Suppression(std::string_view layer, std::string_view name, const More&... more) {
  return detail::DeclareAll(Class::kSuppression, layer, name, more...);
}
template <class... More>
  requires detail::Names<More...>
Reason Truncation(std::string_view layer, std::string_view name, const More&... more) {
  return detail::DeclareAll(Class::kTruncation, layer, name, more...);
}

// True when name was declared under layer.
bool IsDeclared(std::string_view layer, std::string_view name);
// True when any reason was declared under layer.
bool IsDeclaredLayer(std::string_view layer);

}  // namespace tovra::drops
