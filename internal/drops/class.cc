#include "internal/drops/class.h"

namespace tovra::drops {

std::string_view String(Class c) {
  switch (c) {
    case Class::kLoss:
      return "loss";
    case Class::kAnalysis:
      return "analysis";
    case Class::kSuppression:
      return "suppression";
    case Class::kTruncation:
      return "truncation";
    default:
      return "unclassified";
  }
}

bool Valid(Class c) {
  const auto v = static_cast<std::uint8_t>(c);
  return v >= 1 && v <= 4;
}

}  // namespace tovra::drops
