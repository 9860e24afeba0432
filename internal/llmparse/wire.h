// Shared reading rules of the wire parsers: the depth-capped decode, member
// reads with the type rule of a record decoder, and the compact re-encoding
// of decoded values. Internal to llmparse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::llmparse::wire {

// Bodies come from whoever talks through the proxy: a body nested deeper than
// this counts as unreadable, and every walker below recurses at most this far.
inline constexpr std::size_t kMaxDepth = 512;

Result<json::Document> ParseBody(std::string_view body);

// The member a record field of this name receives (exact key, else the last
// case-insensitive match); nullopt when absent or null.
std::optional<json::Value> Member(const json::Value& obj, std::string_view name);

// A string field: true when absent, null or a string (stored in *out);
// false for any other kind (the record does not decode).
bool Str(const json::Value& obj, std::string_view name, std::string* out);
// A record field: true when absent/null (*out empty) or an object.
bool Obj(const json::Value& obj, std::string_view name, std::optional<json::Value>* out);
// A list field: true when absent/null (*out empty) or an array.
bool List(const json::Value& obj, std::string_view name, std::optional<json::Value>* out);

// Compact JSON with object members sorted by key (the last of duplicate keys
// kept), '<' '>' '&' U+2028 U+2029 escaped, numbers passed through a 64-bit
// float: what re-marshalling a generically decoded value gives. nullopt when
// a number does not fit a float. A non-empty drop_key removes every member of
// that name from every object at any depth.
std::optional<std::string> Reencode(const json::Value& v, std::string_view drop_key = {});

// JSON text of a string value's decoded text (for events that carry text
// where JSON is expected).
std::string Quote(std::string_view text);

}  // namespace tovra::llmparse::wire
