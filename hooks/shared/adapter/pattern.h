// The steps every adapter shares: the base envelope of an event, the
// first-non-blank choice, aliases, record decoding and the usual readings of
// raw JSON members.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/adapter/adapter.h"
#include "hooks/shared/envelope/deliver.h"
#include "internal/json/fields.h"

namespace tovra::adapter {

inline constexpr std::string_view kNotReadable = "payload is not readable JSON";
inline constexpr std::string_view kNoToolInputReason =
    "no parsable tool_input on a tool event; either the call declared no arguments or the harness does not spell "
    "the field tool_input";

bool IsBlank(std::string_view s);
std::string_view Trim(std::string_view s);

// The first candidate whose trimmed text is not empty, untrimmed; empty
// when all are blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates);

// New with the manifest's platform, the anchor and the time, then the
// anchor's user, the row's phase (exactly "pre" or "post") and kind. A null
// row leaves phase and kind empty.
envelope::Event BaseEvent(const In& in, const manifest::Event* row);

// Appends the alias when its value is not blank.
void AddAlias(std::vector<identity::Alias>& out, std::string kind, std::string_view value, std::string quality,
              std::string source = "payload");

// Parses the bytes and decodes them into the fields (JSON null is an empty
// record). The error is the reader's or the first field's.
Status DecodeRecord(std::string_view raw, const json::Fields& fields);

// The string when the raw value is a JSON string.
std::optional<std::string> JSONString(std::string_view raw);

// Empty for an absent, invalid or null value; a string's text; any other
// value's raw JSON text.
std::string Flatten(std::string_view raw);

// An object passes; a string holding an object gives that object; any other
// valid value passes; absent or invalid gives empty.
std::string ObjectOrUnwrapped(std::string_view raw);

// A string whose content is valid JSON beginning with "{" gives that
// content; any other valid value passes; absent or invalid gives empty.
std::string BraceUnwrapped(std::string_view raw);

// The app's placeholder for a tool call that names no tool.
std::string UnnamedTool(std::string_view app);

// Cwd and a relative path joined with "/" and cleaned, links resolved.
std::vector<std::string> JoinedCanonical(std::string_view cwd, std::string_view rel);

}  // namespace tovra::adapter
