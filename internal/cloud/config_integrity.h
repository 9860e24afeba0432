// The integrity checks of the configuration file, run on its raw content
// after the first document has decoded. One wrong character of hand-edited
// YAML can silently change what the daemon does: an unclosed quote swallows
// the lines below it (a token or local_mode never seen), a second document
// after "---" is never read, a key indented under the wrong block is dropped.
// The first two checks stop the load; the third only reports.
#pragma once

#include <string_view>

#include "internal/cloud/config_refusals.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

// Later documents: one that does not parse, or that writes a listed key,
// fails; any other non-empty one leaves a refusal and is ignored.
Status CheckLaterDocuments(std::string_view content, ConfigRefusals& refusals);

// Every listed key written at the start of a line must have been decoded as a
// key on that line; otherwise a quote or bracket left open took it into a
// value, and the load fails.
Status CheckListedKeysDecoded(std::string_view content);

// Keys written in the wrong place (a block's key at top level, a key a block
// does not have, a listed name under another key) each leave a refusal.
void ReportMisplacedKeys(std::string_view content, ConfigRefusals& refusals);

}  // namespace tovra::cloud
