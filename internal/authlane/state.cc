#include "internal/authlane/state.h"

namespace tovra::authlane {

std::string_view State::String() const { return value_ == 1 ? "device_key" : "config_token"; }

}  // namespace tovra::authlane
