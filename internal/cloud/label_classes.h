// The upload boundary's label rules: which label keys may keep their values
// when message content must not leave the machine (log_bodies false), and
// the content redactor that applies them to an event.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/cloud/event.h"
#include "internal/cloud/startup_tables.h"

namespace tovra::cloud {

inline constexpr std::size_t kLabelClassCount = 135;

// The label class table: every key with a class, in its table order.
const std::array<LabelClassEntry, kLabelClassCount>& LabelClassTable();
// The key's class; kNone for a key outside the table.
LabelClass LabelClassOf(std::string_view key);
// True for the ten label keys of findings and drop-ledger rows, the only
// keys the platform's content rule and the label-key handshake judge.
bool IsNegotiatedLabelKey(std::string_view key);

// The process's label tables over the class table, with its refused-value
// counters (built on first use).
LabelTables& ForwarderLabelTables();

// The content redactor: arguments and result become the marker's JSON text,
// and every label that may not leave becomes the marker. The input is not
// changed. Applying it twice gives what applying it once gives.
TovraEvent RedactEventContent(const TovraEvent& event);

// Whether one label of an event keeps its value under the redactor; counts
// (and warns once per key) when a negotiated key's value is refused.
bool KeepsEventLabel(std::string_view action_type, const std::map<std::string, std::string>& labels,
                     std::string_view key, std::string_view value);
// The same decision for a key with a class, without counting.
bool LabelKept(std::string_view action_type, const std::map<std::string, std::string>& labels,
               std::string_view key, std::string_view value);
// Whether a drop-ledger label ("layer", "reason") names a declared layer or
// reason; true for any other key.
bool DeclaredDropLabel(std::string_view key, const std::map<std::string, std::string>& labels);

}  // namespace tovra::cloud
