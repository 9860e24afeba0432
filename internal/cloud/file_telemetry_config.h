// The file_telemetry block: the knobs of the file-telemetry stage. A wrong
// knob never stops the daemon nor switches a stage off: it runs at its
// default and leaves a refusal saying what was written, what runs instead and
// why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cloud/config_refusals.h"
#include "internal/filetelemetry/config.h"
#include "internal/yaml/node.h"

namespace tovra::cloud {

struct FileTelemetryConfig {
  filetelemetry::Mode noise_filter;  // parsed form; empty when not written
  filetelemetry::Mode aggregation;   // parsed form; empty when not written
  std::string kernel_mute;           // as written
  std::optional<int64_t> aggregation_prefix_depth;
  std::optional<int64_t> aggregation_window_seconds;
  std::optional<int64_t> aggregation_max_prefixes;
  std::optional<int64_t> sample_paths;
  std::string exec_confirm;  // "on", "off", or empty when not written

  // Every refusal of the whole configuration file, not only of this block.
  ConfigRefusals refused;
  // exec_confirm was refused, or the whole block was.
  bool exec_confirm_refused = false;

  // The stage's settings: defaults, then every knob that passes its bound;
  // the refusals become its config_errors.
  filetelemetry::Config Resolve() const;

  // {exec_confirm is "on", exec_confirm_refused}.
  std::pair<bool, bool> ExecConfirmEnabled() const;

  bool operator==(const FileTelemetryConfig&) const = default;
};

// Decodes a non-null file_telemetry value into block (whose refusal list may
// already hold refusals). Never fails: refused knobs run at their fallback.
void DecodeFileTelemetry(const yaml::Node& node, FileTelemetryConfig& block);

// True for the eight knob names of the block.
bool IsFileTelemetryKnob(std::string_view key);

}  // namespace tovra::cloud
