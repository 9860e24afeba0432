// Whether a named feature of the daemon is switched on. The hub holds one gate
// for the life of the process; production builds install the static gate.
#pragma once

#include <string>
#include <string_view>

namespace tovra::featuregate {

class FeatureGate {
 public:
  virtual ~FeatureGate() = default;
  // True when the feature of that exact name (case-sensitive) is on.
  virtual bool Enabled(std::string_view name) const = 0;
};

// The gate of production builds: enforcement is on, everything else is off,
// and nothing can toggle it at run time.
class StaticGate final : public FeatureGate {
 public:
  bool Enabled(std::string_view name) const override;
  std::string String() const;
};

// The info line the daemon logs when it installs the static gate.
inline constexpr std::string_view kStaticGateInstalledMessage =
    "featuregate: production build (enforcement=on; no toggle surface)";

}  // namespace tovra::featuregate
