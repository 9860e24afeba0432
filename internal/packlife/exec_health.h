// The exec-confirmation block of the health record and its place under the
// "file_telemetry" key, beside the file-telemetry record's own keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/packlife/exec_confirm.h"

namespace tovra::packlife {

// {"enabled":…,"label":…,"ledger":…,"window_seconds":…,"retention_hours":…,
//  "pending":…,"rules":{key:{"exec_confirmed","exec_cleared","unconfirmed",
//  "identity_match"}}}; every key but "enabled" left out when empty or zero.
std::string ExecConfirmHealthJSON(const ExecConfirmHealth& h);

// The value of the /health key "file_telemetry": the file-telemetry record's
// keys (an encoded JSON object; none when file telemetry is not running) and
// "exec_confirm" (the confirmer's block, or {"enabled":false} without one).
// None when there is neither a record nor a confirmer; an error when the
// record is not a JSON object.
Result<std::optional<std::string>> FileTelemetryHealthWithExecConfirm(std::optional<std::string_view> record,
                                                                      const ExecConfirmer* confirmer);

}  // namespace tovra::packlife
