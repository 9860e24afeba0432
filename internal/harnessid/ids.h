// Session and sub-agent identifiers that an agent declares about itself in
// the headers of its LLM requests. They come from the agent's side of the
// wire, so only a strict shape is accepted; anything else is refused, counted
// as a drop and treated as absent. Pure functions apart from the drop counts.
#pragma once

#include <string>
#include <string_view>

#include "internal/drops/reason.h"
#include "internal/errors/error.h"
#include "internal/json/writer.h"
#include "internal/outbound/header.h"

namespace tovra::harnessid {

inline constexpr std::string_view kSessionHeader = "X-Claude-Code-Session-Id";
inline constexpr std::string_view kAgentHeader = "X-Claude-Code-Agent-Id";
// The action type under which refused headers are counted.
inline constexpr std::string_view kActionType = "LLM_HTTP_REQUEST";

// Empty, or 36 characters in the hyphenated UUID layout (hex digits of either
// case; no version or variant check).
bool ValidSessionID(std::string_view s);
// Empty, or 1 to 64 bytes of [A-Za-z0-9_-].
bool ValidAgentID(std::string_view s);

// A validated pair; only New and DecodeJSON set it.
class IDs {
 public:
  IDs() = default;

  const std::string& SessionID() const { return session_; }
  const std::string& AgentID() const { return agent_; }

  // {"session_id":…,"agent_id":…}, each member left out when empty.
  void WriteJSON(json::Writer& w) const;
  Result<std::string> EncodeJSON() const;
  // null (white space around it allowed) leaves the pair unchanged. Otherwise
  // the object is decoded (its error returned as is), both members are
  // checked as New checks them, and only on success is the pair replaced.
  Status DecodeJSON(std::string_view bytes);

  bool operator==(const IDs&) const = default;

 private:
  friend Result<IDs> New(std::string_view session, std::string_view agent);
  std::string session_;
  std::string agent_;
};

// Both texts checked; the error has one line per failing field, the
// session's first.
Result<IDs> New(std::string_view session, std::string_view agent);

struct HeaderIDs {
  std::string session;
  std::string agent;
};

// The two headers of a request, each in any letter case on the wire. A header
// that is absent or present once and empty gives "" silently; present once and
// valid gives its value unchanged; anything else (invalid, or present more
// than once) gives "" and one drop under its reason.
HeaderIDs FromHeader(const outbound::Header& header);

struct Reasons {
  drops::Reason session_refused;
  drops::Reason agent_refused;
};
// Declares the package's drop reasons on first call; the program's start-up
// calls it before any work.
const Reasons& DropReasons();

}  // namespace tovra::harnessid
