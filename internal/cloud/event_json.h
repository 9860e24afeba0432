// The JSON form of the cloud event record: compact, keys in the record's
// order, empty optional members left out, labels in byte order, arguments and
// result embedded compacted, texts HTML-safe (the json package's writer).
//
// An event the encoder cannot write (arguments or result that are not JSON,
// a NaN or infinite number, a time outside the years 0 to 9999 or a zone of
// 24 hours or more) is refused at the boundary: AdmitEvent records it under
// a declared drop reason, and a batch leaves such events out and sends the
// rest, so one bad event never fails the upload of the others.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"
#include "internal/json/writer.h"

namespace tovra::cloud {

// Why CheckEncodable refused an event; each error also names the JSON key
// and, for raw JSON, its length and the offset of the fault, never content.
inline constexpr Sentinel kErrInvalidRawJSON{"event: raw member is not valid JSON"};
inline constexpr Sentinel kErrUnsupportedNumber{"event: number is NaN or infinite"};
// kErrTimeOutOfRange (event_time.h) for a time the encoder refuses.

// Succeeds when EncodeTovraEvent would succeed; otherwise names the first
// member that cannot be written, in key order.
Status CheckEncodable(const TovraEvent& e);

// The event's compact JSON text; fails as CheckEncodable does.
Result<std::string> EncodeTovraEvent(const TovraEvent& e);
// Writes the event as one value into w. On a value it cannot write, w holds
// the error (w.ok() is false) and should be discarded.
void WriteTovraEvent(json::Writer& w, const TovraEvent& e);

// The boundary check where an event is handed on: true when the event can be
// encoded; otherwise records one drop under the matching reason of
// DropReasons() (layer "event_encode"), with the event's action type, and
// answers false. The caller then discards the event.
bool AdmitEvent(const TovraEvent& e);

struct EncodedBatch {
  std::string json;         // a JSON array of the events that could be encoded
  std::size_t encoded = 0;  // events in json
  std::size_t refused = 0;  // events left out, each recorded as AdmitEvent does
};

// The upload form of a batch: every encodable event in order; the others are
// refused one by one (never the whole batch).
EncodedBatch EncodeEventBatch(std::span<const TovraEvent> events);

}  // namespace tovra::cloud
