// An audit row as the local API writes it: its record field names as keys,
// in record order, with absent optional values as null.
#pragma once

#include <string>
#include <vector>

#include "internal/audit/entry.h"

namespace tovra::json {
class Writer;
}

namespace tovra::dashboard {

// {"ID": ..., "Timestamp": ..., ..., "ParentSessionID": ...}.
void WriteAuditEntry(json::Writer& w, const audit::Entry& e);
// A list of rows, or null when there are none.
void WriteAuditEntries(json::Writer& w, const std::vector<audit::Entry>& rows);

}  // namespace tovra::dashboard
