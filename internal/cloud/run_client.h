// The run-mode client: the HTTP client of a container run's lifecycle
// endpoints (register, heartbeat, deregister, the pack by digest, approval
// holds and their decisions). It holds no credential: every call is given
// the bearer token to send. No request follows a redirect, every answer is
// read under a cap, and an answer with a malformed token or digest is
// discarded whole. Nothing calls it on this build: the container run mode
// refuses here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"

namespace tovra::cloud {

// The fixed prefix the control plane gives every run token.
inline constexpr std::string_view kRunTokenPrefix = "tvr_run_";
inline constexpr std::size_t kRunRegisterCap = 4194304;
inline constexpr std::size_t kRunSmallCap = 4096;
inline constexpr std::size_t kRunPackCap = 4194304;
inline constexpr std::size_t kRunDecisionsCap = 131072;

struct RunRegisterRequest {
  std::string container_session_id;
  std::string tovra_version;
  std::string arch;
  std::string image_digest;
  std::optional<std::vector<std::string>> harnesses;  // null when absent
  std::string initiator;
};

struct RunPack {
  std::int64_t serial = 0;
  std::string digest;
  std::string url;
};

struct RunRegistration {
  std::string org_id;
  std::string workload_id;
  std::string run_id;
  std::string run_token;
  std::int64_t lease_seconds = 0;
  std::int64_t heartbeat_seconds = 0;
  RunPack pack;
  std::int64_t hold_budget_seconds = 0;
  bool enforcement_enabled = false;
  std::int64_t stop_grace_seconds = 0;
  std::int64_t flush_timeout_seconds = 0;
  std::int64_t agent_nproc = 0;
};

struct RunQuarantine {
  std::string state;
  std::string reason;
};

struct RunHeartbeatRequest {
  std::string status;
  std::int64_t events_sent = 0;
  std::int64_t events_dropped = 0;
  std::int64_t blind_tunnels = 0;
  bool config_hash_ok = false;
  std::string ruleset_hash;
  std::optional<std::string> effective_config;  // raw JSON
  std::optional<RunQuarantine> quarantine;
};

struct RunHeartbeatResult {
  std::string lease_expires_at;
  bool enforcement_enabled = false;
  std::string pack_digest;  // "" for absent or null
  std::vector<std::string> commands;
};

struct PackSignature {
  std::string signature;
  std::string signing_key_id;
};

// "run request at capacity, retry after %s".
struct RunCapacityError : ErrorDetail {
  int status = 0;
  std::chrono::nanoseconds retry_after{0};
};
// "run auth error %d (%s)", or without the reason.
struct RunAuthError : ErrorDetail {
  int status = 0;
  std::string reason;
};
// "registration refused (%d): %s (minimum agent-base %s)".
struct RunRefusedError : ErrorDetail {
  int status = 0;
  std::string reason;
  std::string minimum;
};
// "remote hold: status %d (%s)".
struct HoldRefusedError : ErrorDetail {
  int status = 0;
  std::string reason;
};

struct PostHoldResult {
  std::string hold_id;
  int status = 0;
};

class RunClient {
 public:
  // base: the settings of the cloud client's transport; nullopt: defaults.
  RunClient(std::string api_url, std::optional<httpclient::Options> base = std::nullopt);

  Result<RunRegistration> Register(std::stop_token stop, std::string_view workload_id, std::string_view token,
                                   const RunRegisterRequest& req);
  Result<RunHeartbeatResult> Heartbeat(std::stop_token stop, std::string_view run_id, std::string_view token,
                                       const RunHeartbeatRequest& req);
  Status Deregister(std::stop_token stop, std::string_view run_id, std::string_view token, int exit_code,
                    std::string_view ended_reason);
  struct Pack {
    std::string body;
    PackSignature signature;
  };
  Result<Pack> FetchPackByDigest(std::stop_token stop, std::string_view digest, std::string_view token);
  // hold_json: the hold record, already encoded. On failure the status of
  // the answer (0 when none) is in *status_out.
  Result<PostHoldResult> PostHold(std::stop_token stop, std::string_view run_id, std::string_view token,
                                  std::string_view hold_json, int* status_out = nullptr);
  // Each decision as its undecoded JSON text, in document order.
  Result<std::vector<std::string>> PollDecisions(std::stop_token stop, std::string_view run_id, std::string_view token,
                                                 int wait_seconds);
  const std::string& APIURL() const { return api_url_; }

 private:
  Result<outbound::Request> NewRunOriginRequest(std::stop_token stop, std::string_view method, std::string url,
                                                std::optional<std::string> body) const;
  Status CheckRunApprovalOrigin() const;

  std::string api_url_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<httpclient::Client> approval_http_;
};

bool ValidRunToken(std::string_view token);
bool ValidPackDigest(std::string_view digest);
bool ValidHoldID(std::string_view id);
// Invalid UTF-8 and control characters removed, cut to 200 bytes on a
// character boundary.
std::string CapRefusedReason(std::string_view text);
// The typed error of a refusal status, or nullopt.
std::optional<Error> RunErrorFromResponse(const outbound::Response& resp, std::chrono::system_clock::time_point now);

}  // namespace tovra::cloud
