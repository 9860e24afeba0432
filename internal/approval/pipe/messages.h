// The messages of the two approval pipes and their JSON forms. Optional keys
// are left out when empty; a received object may omit any key (it takes the
// empty value) and may carry others (ignored). Byte strings travel as
// standard base64 with padding; times as RFC 3339, the daemon's in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::approval::pipe {

using TimePoint = std::chrono::system_clock::time_point;

// Tray-helper pipe, nested objects.
struct PresenceKey {
  std::string alg;
  std::string pub;          // "public"
  std::string attestation;  // optional
};
struct ProofFrame {
  std::string alg;
  std::string sig;
};
struct NotifyCaps {
  std::string alert_style, previews, time_sensitive;  // optional each
  bool sound = false;
  std::int64_t breakthrough_budget_exhausted = 0;
};
struct LocalContextFrame {
  std::string agent_says, you_asked, agent_reason;
};

// Daemon to helper.
struct Challenge {
  std::int64_t v = 1;
  std::string nonce;  // 32 bytes
};
struct Welcome {
  std::int64_t v = 1;
  bool enrolled = false;
  std::string deny_only_reason;
  bool guidance = false;
  bool lock_screen_redaction = false;
};
struct RequestFrame {
  std::string type = "request";  // or "request_full"
  std::string id, summary, detail, tool, harness, cwd, rule;
  TimePoint expires_at;
  bool allow_on_toast = false;
  std::string permission_mode;
  bool retry = false;
  std::string agent_label, binary, argv_head;
  std::int64_t more_commands = 0;
  std::vector<std::string> opaque;
  std::string rule_title, rule_reason, matched_on;
  std::string presentation;  // encoded JSON object, or empty
  std::optional<LocalContextFrame> local_context;
  std::optional<TimePoint> issued_at;
  std::int64_t window_ms = 0;
  std::string detail_cwd;
  std::string tool_input;  // encoded JSON value, or empty
  std::string challenge;   // bytes
};
struct Resolved {
  std::string id, status, reason;
};
struct DecideResult {
  std::string id;
  bool ok = false;
  std::string error;
};
struct ErrorFrame {
  std::string id;
  std::string error;
};

// Helper to daemon.
struct Hello {
  std::string type;
  std::int64_t v = 0;
  std::string nonce;
  std::string helper_version;
  std::optional<PresenceKey> presence_key;
  bool notifications_deliverable = false;
  std::optional<NotifyCaps> notify_caps;
};
// Every frame after the hello: the union of the keys of get, decide and
// status.
struct Inbound {
  std::string type, id, action, guidance;
  std::optional<ProofFrame> proof;
  bool notifications_deliverable = false;
  std::optional<NotifyCaps> notify_caps;
};

Result<std::string> Encode(const Challenge& m);
Result<std::string> Encode(const Welcome& m);
Result<std::string> Encode(const RequestFrame& m);
Result<std::string> Encode(const Resolved& m);
Result<std::string> Encode(const DecideResult& m);
Result<std::string> Encode(const ErrorFrame& m);
// The helper's side (the stand-in helper and tests speak it).
Result<std::string> Encode(const Hello& m);
Result<std::string> Encode(const Inbound& m);

// A body that is not a JSON object of the record fails.
Result<Hello> DecodeHello(std::string_view body);
Result<Inbound> DecodeInbound(std::string_view body);

// Administrator pipe.
struct AdminRequest {
  std::string type;  // "list", "approve" or "launch_sessions"
  std::string user_sid, fingerprint;
};
struct Offer {
  std::string user_sid, display_name, session, alg, fingerprint;
  TimePoint offered_at;
  // Seconds east of UTC of offered_at's zone (the machine's local offset
  // when the daemon wrote it).
  int offered_offset = 0;
  bool operator==(const Offer&) const = default;
};
struct AdminResponse {
  bool ok = false;
  std::string error;
  std::vector<Offer> offers;
  std::optional<Offer> approved;
  std::int64_t launched = 0;
};

Result<std::string> Encode(const AdminRequest& m);
Result<std::string> Encode(const AdminResponse& m);
Result<AdminRequest> DecodeAdminRequest(std::string_view body);
Result<AdminResponse> DecodeAdminResponse(std::string_view body);

// RFC 3339 with as many fraction digits as needed and the given zone offset
// ("Z" for 0).
std::string FormatTimeAt(TimePoint t, int offset_seconds, bool fraction = true);
// The machine's offset from UTC at t, in seconds east.
int LocalOffset(TimePoint t);

}  // namespace tovra::approval::pipe
