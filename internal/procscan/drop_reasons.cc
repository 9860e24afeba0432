#include "internal/procscan/drop_reasons.h"

#include "internal/drops/registry.h"

namespace tovra::procscan {

const Reasons& DropReasons() {
  static const Reasons r{
      .resolve_timeout = drops::Analysis("script_rule", "resolve_timeout"),
      .resolve_busy = drops::Analysis("script_rule", "resolve_busy"),
  };
  return r;
}

}  // namespace tovra::procscan
