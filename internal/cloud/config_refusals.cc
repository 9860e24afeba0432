#include "internal/cloud/config_refusals.h"

#include <fmt/format.h>

namespace tovra::cloud {

void ConfigRefusals::Add(ConfigError refusal) {
  if (entries_.size() < kMaxConfigRefusals) {
    entries_.push_back(std::move(refusal));
  } else {
    ++more_;
  }
}

std::vector<ConfigError> ConfigRefusals::Final() const {
  std::vector<ConfigError> out = entries_;
  if (more_ > 0) {
    out.push_back(ConfigError{.source = "file",
                              .key = "file_telemetry",
                              .error = fmt::format("{} more refusals not shown", more_)});
  }
  return out;
}

}  // namespace tovra::cloud
