#include "internal/packflag/state.h"

namespace tovra::packflag {

std::string_view State::String() const {
  switch (value_) {
    case 0:
      return "unstated";
    case 1:
      return "off";
    case 2:
      return "on";
    default:
      return "invalid";
  }
}

State FromWire(std::optional<bool> value) {
  if (!value.has_value()) return kUnstated;
  return *value ? kOn : kOff;
}

}  // namespace tovra::packflag
