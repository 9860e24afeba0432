// The size of a cloud event on the wire, computed member by member without
// encoding it: the exact length of EncodeTovraEvent's text plus one byte (the
// separator it takes in a batch). Follows the member order and omission rules
// of event_json.cc; the two must stay in agreement.
//
// No allocation for ASCII texts; the UTF-8 walk runs only for texts with a
// byte of 0x80 or above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cloud/event.h"
#include "internal/cloud/event_time.h"

namespace tovra::cloud {

// What the budget meter charges for an event the encoder would refuse.
inline constexpr std::int64_t kUnencodableWireBytes = 65536;

struct WireSize {
  std::int64_t bytes = 0;  // 0 when !exact
  bool exact = false;      // false: the encoder would refuse the event
};

// machine_id is the identifier the forwarder stamps on an event that has
// none; it is counted only when the event's own is empty.
WireSize WireBytes(const TovraEvent& e, std::string_view machine_id);

// Value lengths as the encoder writes them, quotes included for texts.
std::size_t JSONStringLen(std::string_view s);
// Raw JSON compacted and with '<' '>' '&' U+2028 U+2029 escaped; the text is
// not validated.
std::size_t CompactLen(std::string_view raw);
// The float's text length, or false for NaN and infinities.
bool FloatLen(double v, std::size_t* len);

}  // namespace tovra::cloud
