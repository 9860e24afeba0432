// The daemon's answer to an event frame, and the hold and guidance records it
// may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "pkg/hookwire/notice.h"

namespace tovra::hookwire {

// Mode: "shadow" or "enforce". Decision: "allow", "deny" or "ask". Other texts
// may arrive on the wire; they neither block nor ask.
inline constexpr std::string_view kModeShadow = "shadow";
inline constexpr std::string_view kModeEnforce = "enforce";
inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionAsk = "ask";

// JSON: "text", "by"; both always.
struct Guidance {
  std::string text;
  std::string by;

  bool operator==(const Guidance&) const = default;
};

// An approval hold the daemon opened for this call. JSON: "id", "wait_ms",
// "digest"; all always.
struct Hold {
  std::string id;
  std::int64_t wait_ms = 0;
  std::string digest;

  // id of 1 to 64 bytes, digest of 1 to 128 bytes, wait_ms above 0.
  bool Valid() const;
  bool operator==(const Hold&) const = default;
};
// False for an absent hold, else Hold::Valid.
bool HoldValid(const std::optional<Hold>& hold);

// JSON: "version", "mode", "decision" always; "reasons", "message",
// "scope_signals", "notices" when not empty; "hold", "guidance" when present.
struct Verdict {
  std::int64_t version = 0;
  std::string mode;
  std::string decision;
  std::vector<std::string> reasons;
  std::string message;
  std::vector<std::string> scope_signals;
  std::vector<Notice> notices;
  std::optional<Hold> hold;
  std::optional<Guidance> guidance;

  // Version 1, mode "enforce", decision "deny" (exact texts).
  bool ShouldBlock() const;
  // Version 1, mode "enforce", decision "ask".
  bool ShouldAsk() const;
  bool operator==(const Verdict&) const = default;
};

// The default verdict: version 1, "shadow", "allow", nothing else.
Verdict Allow();

// The daemon-internal failure codes, in this order.
inline constexpr std::string_view kInternalFailureReasons[] = {
    "evaluator_panic", "evaluator_timeout", "daemon_internal_failure"};
// The first of the verdict's reasons (in its order) that is an internal
// failure code; empty when none.
std::string InternalFailureReason(const Verdict& v);

// The compact, HTML-safe JSON body, fields as given (no normalising).
Result<std::string> MarshalVerdict(const Verdict& v);
// Decodes into *out with the record rules of json/fields.h, as peers send it; no
// defaults applied.
Status UnmarshalVerdict(std::string_view body, Verdict* out);
Status DecodeVerdict(const json::Value& v, Verdict* out);

Result<std::string> MarshalGuidance(const Guidance& g);
Status DecodeGuidance(const json::Value& v, Guidance* out);

}  // namespace tovra::hookwire
