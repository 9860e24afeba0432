// The daemon's single HTTPS link to the control plane. It owns the pinned
// transport (pin decision, redirect hook, resilient resolver), the machine's
// identifiers, the choice between the durable token and the machine token,
// and every endpoint as a method. Any task may call any method at any time.
//
// Identifiers that come from answers (the cloud id, command ids) go into
// paths escaped as one path segment each, so an answer cannot steer a
// request elsewhere; every answer body is read under a cap, and past it the
// call fails naming the cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authlane/state.h"
#include "internal/clock/clock.h"
#include "internal/cloud/client_errors.h"
#include "internal/cloud/event.h"
#include "internal/cloud/ingest_clock.h"
#include "internal/cloud/ingest_push.h"
#include "internal/cloud/label_handshake.h"
#include "internal/cloud/pin.h"
#include "internal/cloud/policy_rule.h"
#include "internal/cloud/resolver.h"
#include "internal/crypto/device_key.h"
#include "internal/crypto/secret.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/outbound/request.h"
#include "internal/packflag/state.h"
#include "internal/tamper/status.h"
#include "internal/task/context.h"

namespace tovra::cloud {

inline constexpr std::chrono::seconds kExchangeLimit{30};
inline constexpr std::size_t kDefaultAnswerCap = 1 << 20;         // 1 MiB
inline constexpr std::size_t kPolicyListCap = 16 << 20;           // 16 MiB
inline constexpr std::size_t kActivePackCap = 4194304;            // 4 MiB
inline constexpr std::size_t kRefusalBodyCap = 4096;
inline constexpr int kPackWireVersion = 6;
// The audience of the machine-token assertion and the possession proof.
inline constexpr std::string_view kMachineTokenAudience = "tovra-machine-token";

struct HeartbeatPack {
  std::int64_t serial = 0;
  std::string digest;
  std::string cohort;
  int inherited_rule_count = 0;
};
using PackReporter = std::function<std::optional<HeartbeatPack>()>;

struct RegisterResult {
  std::string machine_id;
  std::string org_id;
  std::string service_token;
};

struct HeartbeatResult {
  std::string config_version;
  std::string policy_hash;
  std::string latest_version;
  std::vector<std::string> domains;
  std::string org_id;
  std::string accepted_tamper_fields;  // raw JSON, empty when absent
  bool commands_pending = false;
  packflag::State pack_enforcement;
};
// Decodes an answer; the fields that decode are kept even when it fails.
Status DecodeHeartbeatResult(std::string_view body, HeartbeatResult* out);

struct HeartbeatInput {
  std::string agent_version;
  std::int64_t uptime_seconds = 0;
  int active_agents = 0;
  int events_today = 0;
  std::optional<tamper::Status> tamper;
  std::optional<std::string> extensions;  // raw JSON
  std::optional<std::string> device_key;  // raw JSON
};

struct PoliciesResult {
  std::vector<CloudPolicy> policies;
  std::string etag;
  std::string org_id;
  bool fetched = false;  // false for 304 and while unregistered
};

struct ActivePack {
  std::string body;
  std::string digest;
  std::string signature;
  std::string key_id;
  bool not_modified = false;
};

struct GraphPayload {
  std::string id;
  std::string root_agent_id;
  std::string root_agent_name;
  std::string status;
  int total_nodes = 0;
  std::string nodes;  // raw JSON
  std::string started_at;
  std::string completed_at;
};

struct AgentInventoryEntry {
  std::string platform;
  int pid = 0;
  int ppid = 0;
  std::string binary_path;
  std::string state;
  double cpu_percent = 0;
  std::int64_t memory_mb = 0;
  std::string started_at;
  std::string classification;
  std::vector<std::string> detection_provenance;
};

struct WireArtifact {
  std::string artifact_key;
  std::string config_hash;
  std::string name;
  std::string client;
  std::string config_path;
  std::string config_scope;
  std::string project_path;
  std::string transport;
  std::string classification;
  std::vector<std::string> provenance;
  std::string match_reason;
  std::map<std::string, std::string> env_keys;
  std::optional<std::string> last_exec_at;
  std::string last_exec_path;
  std::string binary_hash;
};

struct WireScan {
  std::optional<std::string> declarations_at;
  std::string exec_window;
  bool exec_lane_live = false;
  std::int64_t declared_servers = 0, declared_running = 0, declared_dormant = 0, undeclared_running = 0,
               observed_execs = 0, unmatched_execs = 0, config_parse_errors = 0, configs_unsupported = 0,
               execs_evicted = 0;
  bool complete = false;
};

struct RemoteCommand {
  std::string id;
  std::string machine_id;
  std::string command_type;
  std::string session_id;
  std::string expires_at;
  std::optional<std::string> org_id;
  std::string envelope_org_id;
  std::string envelope;  // raw JSON, empty when absent
  std::string signature;
  std::string key_id;
};

struct ExchangeResult {
  std::string service_token;
  std::chrono::system_clock::time_point service_token_expires_at{};
};

// The answer of a rotation bind (created_at is read and not used).
struct RotateBindResult {
  std::string binding_id;
  std::string pubkey;
  std::string created_at;
};

struct EphemeralWindow {
  std::chrono::system_clock::time_point acquired{};
  std::chrono::system_clock::time_point expiry{};
  bool ok = false;
};

struct ClientOptions {
  clock::Clock* clock = nullptr;  // null: the system clock
  ResolverOptions resolver;       // the cache folder and public resolvers among them
  PinEnvLookup env;                  // null: the process environment
  // The waits between attempts (graphs); null: a real sleep.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

class Client {
 public:
  // Builds the transport for api_url; sends nothing.
  Client(std::string api_url, std::string token, std::string machine_id, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The credential to send now: the machine token while it is live, else
  // the durable token.
  std::string Token() const;
  void SetToken(std::string token);
  Status SetIngestURL(std::string_view url);
  std::string IngestURL() const;
  const std::string& APIURL() const { return api_url_; }
  const std::string& MachineID() const { return machine_id_; }
  std::string CloudUUID() const;
  void SetCloudUUID(std::string id);
  std::string IPAddress() const;
  void SetIPAddress(std::string ip);
  void SetExpectedOrgID(std::string org);
  std::string ExpectedOrgID() const;
  void SetCohort(std::string cohort);
  void SetPackReporter(PackReporter reporter);
  std::optional<HeartbeatPack> AdoptedPack() const;
  std::optional<std::string> ReportedCohort(const std::optional<HeartbeatPack>& pack) const;
  std::shared_ptr<httpclient::Sender> PinnedHTTPClient() const { return http_; }
  TLSPinReport GetTLSPinReport() const { return tls_pin_; }
  ResilientResolver& Resolver() { return *resolver_; }
  IngestClock& GetIngestClock() { return ingest_clock_; }
  void StartBackgroundTasks(const task::Context& ctx);
  bool AcceptsTamperField(std::string_view name) const;

  // The redirect hook of the transport.
  Status CheckRedirect(const outbound::Request& next, const std::vector<outbound::Request>& via) const;
  // A request under the same-origin rule of base.
  Result<outbound::Request> NewOriginRequest(std::string_view base, std::string_view method, std::string_view url,
                                             std::optional<std::string> body) const;

  // Endpoints.
  Result<RegisterResult> Register(std::string_view agent_version);
  Result<std::optional<HeartbeatResult>> Heartbeat(const HeartbeatInput& in);
  Result<PoliciesResult> FetchPoliciesWithOrg(std::string_view etag);
  Result<ActivePack> FetchActivePack(std::string_view digest);
  Result<ActivePack> FetchActivePackTier1(std::string_view digest);
  Status PushGraphs(const std::vector<GraphPayload>& graphs);
  // One event batch to ingest. Events without a machine_id receive the
  // client's (the batch is changed in place); events the encoder refuses are
  // booked and left out. Errors carry PermanentRejectionError (422) or
  // RateLimitedError (429) as their detail.
  Result<PushResult> PushEventsResult(std::vector<TovraEvent>& batch);
  Status PushEvents(std::vector<TovraEvent>& batch);
  // The same with each event already encoded (encoded[i] is batch[i], its
  // machine_id filled): the bytes the forwarder cut are the bytes sent.
  Result<PushResult> PushEncoded(std::span<const TovraEvent> batch, std::span<const std::string> encoded);
  Result<PushResult> PushEncoded(std::span<const TovraEvent* const> batch, std::span<const std::string> encoded);
  // Whether ingest has advertised the negotiated label key (the handshake).
  bool AcceptsLabelKey(std::string_view key) const;
  LabelKeyHandshake& LabelKeys() { return label_keys_; }
  Status ReportAgentInventory(const std::vector<AgentInventoryEntry>& agents);
  Status ReportMCPArtifacts(const std::vector<WireArtifact>& artifacts, const std::optional<WireScan>& scan);
  Result<std::vector<RemoteCommand>> FetchCommands();
  // detail: raw JSON, or nothing.
  Status ReportCommandResult(std::string_view command_id, std::string_view outcome,
                             const std::optional<std::string>& detail);

  // Device key and machine token.
  Status SetDeviceKey(const crypto::KeyPair& pair);
  std::string SigningPubkey() const;
  void SetOrgID(std::string org);
  std::string OrgID() const;
  authlane::State AuthLane() const;
  EphemeralWindow GetEphemeralWindow() const;
  Result<ExchangeResult> ExchangeAssertion();
  // The assertion and signature texts (Base64) for a signing instant.
  struct Assertion {
    std::string assertion;
    std::string signature;
    std::string canonical;
  };
  Result<Assertion> MintAssertion(std::chrono::system_clock::time_point at, std::string_view audience) const;

  // Device-key rotation requests (rotation_requests.cc). Keys are Ed25519
  // seeds; public keys PEM texts. Every failure but a decoding one carries a
  // RotationError.
  Result<RotateBindResult> RotateBind(std::string_view new_pubkey_pem, const crypto::Secret& new_seed);
  Status ProveKey(const crypto::Secret& seed);
  Result<std::int64_t> RetirePubkey(const crypto::Secret& signing_seed, std::string_view retire_pubkey_pem);
  // Local time minus the server's ("Date" of a HEAD of the API root).
  Result<std::chrono::nanoseconds> ServerClockSkew();
  // Whether the identity a rotation request needs is complete (installed
  // key, cloud machine id, org id): the eligibility error otherwise.
  Status RotationEligible() const;
  clock::Clock& GetClock() const { return *clock_; }

 private:
  Result<ActivePack> FetchActivePackImpl(std::string_view digest, bool tier1);
  Result<outbound::Response> Send(const outbound::Request& req, std::size_t cap);
  Status SetBearer(outbound::Request& req, bool json_body) const;
  void LearnAcceptedTamperFields(std::string_view raw);
  void LearnFromIngestAnswer(std::string_view body);
  Error RegisterStatusError(const outbound::Response& resp, const std::string& expected_org) const;
  void Sleep(std::chrono::nanoseconds d) const;
  struct RotationID {
    crypto::Secret seed;
    std::string cloud_id;
    std::string org;
  };
  Result<RotationID> RotationIdentity() const;
  Result<std::string> RotationClaims(const RotationID& id, std::string_view audience, std::string_view extra_key,
                                     std::string_view extra_value) const;
  Result<outbound::Response> PostRotationVerb(std::string_view path, std::string body, std::size_t cap);

  const std::string api_url_;
  const std::string machine_id_;
  ClientOptions opts_;
  clock::Clock* clock_;

  // The base URLs the redirect hook compares against; shared with the
  // transport, which may outlive the client (PinnedHTTPClient).
  struct Origins {
    std::string api_url;
    mutable std::mutex mu;
    std::string ingest_url;
  };
  std::shared_ptr<Origins> origins_;
  static Status CheckRedirectFor(const Origins& origins, const outbound::Request& next,
                                 const std::vector<outbound::Request>& via);
  mutable std::mutex ids_mu_;  // cloud_uuid_, ip_address_
  std::string cloud_uuid_;
  std::string ip_address_;

  mutable std::shared_mutex token_mu_;
  std::string token_;
  crypto::Secret device_seed_;
  std::string signing_pubkey_;
  std::string org_id_;
  std::string expected_org_id_;
  std::string ephemeral_token_;
  std::chrono::system_clock::time_point ephemeral_expiry_{};
  std::chrono::system_clock::time_point ephemeral_acquired_{};

  mutable std::shared_mutex accepted_mu_;
  std::set<std::string> accepted_tamper_fields_;

  mutable std::shared_mutex pack_mu_;
  std::string cohort_;
  PackReporter pack_reporter_;

  std::shared_ptr<ResilientResolver> resolver_;
  std::shared_ptr<httpclient::Sender> http_;
  TLSPinReport tls_pin_;
  PinMode api_mode_ = PinMode::kRefuse;
  IngestClock ingest_clock_;
  LabelKeyHandshake label_keys_;
};

// NewClient: the machine identifier from GenerateMachineID.
std::unique_ptr<Client> NewClient(std::string api_url, std::string token, ClientOptions options = {});

// Retry-After: seconds (capped at 9223372036) or an HTTP date; nullopt when
// unusable.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);
// A trimmed non-negative decimal header value, else -1.
std::int64_t HeaderInt(const outbound::Header& header, std::string_view name);
// W/"abc" and "abc" give abc.
std::string NormalizeETag(std::string_view value);
// An absent value or null: empty; a list of texts: its non-empty members;
// anything else fails.
Result<std::set<std::string>> AdvertisedNames(std::string_view raw);
// One path segment: everything outside the unreserved set percent-escaped
// ("." and ".." too), so a UUID stays as it is.
std::string EscapePathSegment(std::string_view s);
// Query escaping (a space becomes "+").
std::string QueryEscape(std::string_view s);
// The half-life refresh delay, at least 60 s.
std::chrono::nanoseconds NextRefreshAfter(std::chrono::system_clock::time_point acquired,
                                          std::chrono::system_clock::time_point expiry,
                                          std::chrono::system_clock::time_point now);

}  // namespace tovra::cloud
