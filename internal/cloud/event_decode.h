// Reading a cloud event back from its JSON form (event_json.h), as the
// forwarder's spools hold it. Members are matched as the json package's
// record decoder matches them; unknown members are ignored, so a line written
// by a newer build still reads.
#pragma once

#include <string_view>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

// An RFC 3339 time with its zone offset kept.
Result<EventTime> ParseEventTime(std::string_view text);

// The event of one JSON object; fails on anything that is not one, or on a
// member of the wrong type.
Result<TovraEvent> DecodeTovraEvent(std::string_view text);

}  // namespace tovra::cloud
