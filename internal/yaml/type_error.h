// The YAML reader's type error: one message per value that could not be
// decoded into its target. Every error of this kind in the tree is made by
// MakeTypeError, so its text and its detail always agree.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::yaml {

struct TypeError : tovra::ErrorDetail {
  std::vector<std::string> errors;
};

// An error with the text "yaml: decode errors:\n  " followed by the
// messages joined by "\n  ", carrying a TypeError detail with the messages.
tovra::Error MakeTypeError(std::vector<std::string> errors);

}  // namespace tovra::yaml
