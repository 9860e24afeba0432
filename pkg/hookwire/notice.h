// A notice carried in a hook verdict's "notices" list: a short message the
// daemon wants the agent's user to see in the agent's own conversation.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::hookwire {

// JSON members in this order: "lane" always, "rule" when not empty,
// "summary" always, "detail" when not empty, "count" when not zero,
// "at_unix" always (seconds since the Unix epoch).
struct Notice {
  std::string lane;
  std::string rule;
  std::string summary;
  std::string detail;
  std::int64_t count = 0;
  std::int64_t at_unix = 0;

  bool operator==(const Notice&) const = default;
};

// Writes the notice as one JSON object value into w (HTML-safe when w is).
void WriteNotice(json::Writer& w, const Notice& n);
// The compact, HTML-safe JSON object of the notice, as the verdict frame
// encodes each element of its notices list.
Result<std::string> MarshalNotice(const Notice& n);
// Decodes one notice object into *out (record rules: null changes nothing; keys
// match exactly, then case-insensitively; a wrong type fails the record).
Status DecodeNotice(const json::Value& v, Notice* out);

}  // namespace tovra::hookwire
