// The number and list formats the status report shares between its sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statusreport/record.h"

namespace tovra::statusreport {

// The forwarder's spool layers: events lost there never reached the cloud.
inline constexpr std::string_view kSpoolLossLayers[] = {"overflow_spool", "offline_buffer", "offline_expired"};
// The drop layers in which the hook listener books refused frames.
inline constexpr std::string_view kHookRefusalLayers[] = {"hook_frame_rejected", "hook_anchor_unvouched"};

// 59 -> "59s", 61 -> "1m 1s", 3600 -> "1h 0m", 90061 -> "1d 1h 1m".
std::string FormatUptime(std::int64_t seconds);
// The compact retry interval: 90 -> "90s", 3600 -> "1h", 120 -> "2m", 5400 -> "1h30m".
std::string FormatRetryEvery(std::int64_t seconds);
// " (a=2, b=1)" over the names with a count above 0, in byte order; "" when none.
std::string FormatDropReasons(const std::map<std::string, std::int64_t>& counts);
// The forwarder's spool losses: the total and its reasons.
std::string FormatSpoolLosses(const std::optional<std::vector<StatusDropLayerRow>>& by_layer,
                              const std::optional<std::vector<StatusDropReasonRow>>& by_reason);
// "0", or "reason=count" of the rows in the layers (count above 0), largest
// first, ties by name; with_layer names each "layer/reason".
std::string FormatReasonRows(const std::vector<StatusDropReasonRow>& rows, const std::vector<std::string_view>& layers,
                             bool with_layer);
// The explanation of a degraded join lane's cause code; nullopt for a code
// the table lacks.
std::optional<std::string_view> JoinLaneCauseText(std::string_view code);
// text when at most n bytes long; else cut at a UTF-8 boundary at or below
// n - 3 and "..." appended ("..." alone for n of 3 or less).
std::string Truncate(std::string_view text, std::size_t n);
// A duration in seconds as hours, minutes and seconds with unit letters
// (0s, 45s, 5m0s, 1h0m0s).
std::string FormatSecondsDuration(std::int64_t seconds);
// "%.1f".
std::string OneDecimal(double v);

}  // namespace tovra::statusreport
