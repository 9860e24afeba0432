#include "internal/featuregate/feature_gate.h"

namespace tovra::featuregate {

bool StaticGate::Enabled(std::string_view name) const { return name == "enforcement"; }

std::string StaticGate::String() const {
  return "featuregate(static: enforcement=on local_dump=off)";
}

}  // namespace tovra::featuregate
