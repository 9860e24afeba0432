// The steps every adapter shares: the base envelope of an event, the
// first-non-blank choice, aliases, record decoding and salvage, the usual
// readings of raw JSON members and the marks an envelope carries.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hooks/shared/adapter/adapter.h"
#include "hooks/shared/envelope/deliver.h"
#include "hooks/shared/envelope/salvage.h"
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

// The row's phase (exactly "pre" or "post") and kind.
void ApplyRow(envelope::Event& e, const manifest::Event& row);

// The members of a decoded payload that start the event of its manifest row.
struct SessionPayload {
  std::string_view hook_event_name, session_id, cwd, transcript_path;
};
struct RowEvent {
  manifest::Event row;
  envelope::Event event;
};
// The manifest's row for the payload's event and the event it starts: the
// base event with the session id, the payload's cwd, the project folder (the
// payload's cwd, else the process's), the transcript path and, for a
// salvaged payload, "payload did not parse: " and the reader's error.
// Nothing when the manifest has no row for the event or does not record it
// (tool name "-").
std::optional<RowEvent> StartRowEvent(const In& in, const SessionPayload& p, std::string_view decode_error);
template <class P>
std::optional<RowEvent> StartRowEvent(const In& in, const P& p, std::string_view decode_error) {
  return StartRowEvent(in, SessionPayload{p.hook_event_name, p.session_id, p.cwd, p.transcript_path}, decode_error);
}

// Appends the alias when its value is not blank.
void AddAlias(std::vector<identity::Alias>& out, std::string kind, std::string_view value, std::string quality,
              std::string source = "payload");

// Parses the bytes and decodes them into the fields (JSON null is an empty
// record). The error is the reader's or the first field's.
Status DecodeRecord(std::string_view raw, const json::Fields& fields);

// A top-level string member a payload that does not parse may still yield,
// and the payload's member that takes it.
template <class P>
struct Rescued {
  std::string_view key;
  std::string P::*member;
};

// Decodes the bytes into p by its record and gives an empty text. When they
// do not decode, p starts afresh with only the salvaged members and the
// text is the reader's error. The first key names the event: empty bytes,
// or a salvage without it, fail with the unreadable text.
template <class P>
Result<std::string> DecodeOrSalvage(std::string_view raw, P& p, json::Fields (*record)(P&),
                                    const Rescued<std::type_identity_t<P>>* keys, std::size_t count,
                                    std::string_view unreadable = kNotReadable) {
  if (raw.empty()) return Fail(std::string(unreadable));
  auto st = DecodeRecord(raw, record(p));
  if (st) return std::string();
  std::set<std::string, std::less<>> wanted;
  for (std::size_t i = 0; i < count; ++i) wanted.emplace(keys[i].key);
  auto s = envelope::Salvage(raw, wanted);
  if (count == 0 || s[std::string(keys[0].key)].empty()) return Fail(std::string(unreadable));
  p = P{};
  for (std::size_t i = 0; i < count; ++i) p.*keys[i].member = s[std::string(keys[i].key)];
  return st.error().Text();
}
template <class P>
Result<std::string> DecodeOrSalvage(std::string_view raw, P& p, json::Fields (*record)(P&),
                                    std::initializer_list<Rescued<std::type_identity_t<P>>> keys,
                                    std::string_view unreadable = kNotReadable) {
  return DecodeOrSalvage(raw, p, record, keys.begin(), keys.size(), unreadable);
}

// A payload whose events start from its manifest row (StartRowEvent)
// carries the members hook_event_name, tool_name, session_id, cwd and
// transcript_path. Decoded as DecodeOrSalvage does, salvaging those (the
// event name first) and the more named.
template <class P>
Result<std::string> DecodeRowPayload(std::string_view raw, P& p, json::Fields (*record)(P&),
                                     std::initializer_list<Rescued<std::type_identity_t<P>>> more = {}) {
  std::vector<Rescued<P>> keys = {{"hook_event_name", &P::hook_event_name},
                                  {"tool_name", &P::tool_name},
                                  {"session_id", &P::session_id},
                                  {"cwd", &P::cwd},
                                  {"transcript_path", &P::transcript_path}};
  keys.insert(keys.end(), more.begin(), more.end());
  return DecodeOrSalvage(raw, p, record, keys.data(), keys.size());
}

// The output of such a payload: its event name as the raw event, its
// session id as an alias.
template <class P>
Out RowPayloadOut(const P& p) {
  Out out;
  out.raw_event = p.hook_event_name;
  AddAlias(out.aliases, "session_id", p.session_id, "alias");
  return out;
}

// A salvaged payload leaves the arguments unknown: the reason is the
// reader's error after the lead. Nothing when the payload decoded.
void MarkSalvaged(envelope::Event& e, std::string_view decode_error, std::string_view lead = {});

// A tool event with no input, and no reason yet, says why the arguments
// are unknown.
void MarkNoToolInput(envelope::Event& e);

// The intent the manifest's extractors read in the tool's input: the paths
// and the declared command.
void ApplyIntent(const In& in, std::string_view tool_name, std::string_view tool_input, envelope::Event& e);
// Of the event's own tool name and input.
void ApplyIntent(const In& in, envelope::Event& e);

// The call failed with this message.
void MarkFailed(envelope::Event& e, std::string message);

// The event goes out only when it names a tool.
void AddNamed(Out& out, envelope::Event&& e);

// An event the manifest does not know still goes out, as the narrative of
// an unknown lifecycle step telling the text.
void AddUnknownLifecycle(Out& out, envelope::Event&& e, std::string text);

// The trimmed raw tool name as an alias: "malformed" when it is in a
// reserved namespace or too long, else "alias" when the adapter renames it.
void AddRawToolName(std::vector<identity::Alias>& out, std::string_view trimmed, bool renamed);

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

// A string whose content is valid JSON gives that content; any other valid
// value passes; absent or invalid gives empty.
std::string JSONUnwrapped(std::string_view raw);

// A valid value other than null passes; absent, invalid or null gives empty.
std::string ValidNonNull(std::string_view raw);

// A whole decimal integer, a leading minus allowed; nothing for empty or
// other text.
std::optional<std::int64_t> WholeInt(std::string_view s);

// The app's placeholder for a tool call that names no tool.
std::string UnnamedTool(std::string_view app);

// Cwd and a relative path joined with "/" and cleaned, links resolved.
std::vector<std::string> JoinedCanonical(std::string_view cwd, std::string_view rel);

}  // namespace tovra::adapter
