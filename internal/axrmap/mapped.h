// One mapped action: an action record with the display values a person or a
// later stage needs.
#pragma once

#include <string>
#include <string_view>

#include "internal/intent/axr/record.h"

namespace tovra::axrmap {

struct Display {
  std::string path;      // the canonical path of a file action
  std::string command;   // the command text of a shell action
  std::string url_host;  // the destination of a network or messaging action
};

struct Mapped {
  axr::Record record;
  Display display;

  bool Unmapped() const { return record.HasFlag("unmapped"); }
  bool ArgsOverBudget() const { return record.HasFlag("args-over-budget"); }
};

// Shapes the shell mapper derives from the command text rather than from a
// classified path ("cmd-" followed by the program).
inline bool InputDerivedShape(std::string_view shape) { return shape.starts_with("cmd-"); }

}  // namespace tovra::axrmap
