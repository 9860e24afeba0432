// One refused configuration setting, as the file-telemetry stage publishes it
// in the health record (file_telemetry.config_errors) and the daemon logs it.
#pragma once

#include <string>

namespace tovra::filetelemetry {

struct ConfigError {
  std::string source;    // "file" or "managed_pref"
  std::string key;       // as shown; dotted for a key inside a block
  std::string value;     // already shown in redacted form, never the raw value
  std::string resolved;  // what runs instead: a mode, a number, "ignored" or a sentence
  std::string error;     // why

  bool operator==(const ConfigError&) const = default;
};

}  // namespace tovra::filetelemetry
