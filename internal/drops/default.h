// The process-wide drop counter. Only the daemon installs one; in every other
// run of the program records are not counted and the first one logs a warning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/drops/counter.h"
#include "internal/drops/reason.h"

namespace tovra::drops {

// Installs the process-wide counter (null uninstalls). The counter is kept
// alive for the rest of the process, so readers never see it destroyed.
void SetDefault(std::shared_ptr<Counter> counter);
// The process-wide counter, or null.
Counter* Default();

// Record and RecordN of the process-wide counter. With none installed nothing
// is counted, and the first such call in the process logs
// "drops: Record called before SetDefault; drop metrics will be lost until wired".
void Record(const Reason& reason, std::string_view action_type);
void RecordN(const Reason& reason, std::string_view action_type, std::uint64_t n);

// Of the process-wide counter; zero statistics, an empty map and an empty
// list when none is installed.
Stats DefaultStats();
std::map<LayerClass, std::uint64_t> DefaultDroppedByLayerClass();
std::vector<ReasonCount> DefaultDroppedByReason();

// Uninstalls the counter and re-arms the one warning. For tests.
void ResetDefaultForTesting();

}  // namespace tovra::drops
