// The records the endpoint extensions send over the link, one JSON object
// each, their decoders, and the small pure helpers the daemon applies to them.
//
// Every decoder takes one frame's JSON text. A frame that does not decode
// gives the decoding error; DecodeDropReason names the reason under which the
// link counts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drops/reason.h"
#include "internal/errors/error.h"
#include "internal/kernelpolicy/auth_report.h"
#include "internal/kernelpolicy/script_stat.h"
#include "internal/monitor/agent_action.h"

namespace tovra::eslistener {

using Time = std::chrono::system_clock::time_point;

// The one frame version this link supports.
inline constexpr std::int64_t kSupportedFrameVersion = 1;

struct ESProcess {
  std::string path, signing_id, team_id;
  bool is_platform_binary = false;
  std::vector<std::string> args;
  std::string cwd, binary_hash, cdhash;
};

struct ESFileDetail {
  std::string path;
  std::string prev_path;
  std::optional<bool> modified;  // absent and false differ
  std::optional<std::int32_t> open_flags;
};

struct ESNetworkDetail {
  std::string remote_addr;
  std::int64_t remote_port = 0;
  std::int64_t protocol = 0;
};

struct ESExecDetail {
  std::string script_path;
  std::optional<kernelpolicy::ScriptStat> script_stat;
};

struct ESEventDetail {
  std::optional<ESFileDetail> file;
  std::optional<ESNetworkDetail> network;
  std::optional<ESExecDetail> exec;
};

struct ESAgentMatch {
  bool matched = false;
  std::string platform;
  std::string match_reason;
};

struct ESAuditToken {
  std::int32_t pid = 0;
  std::int32_t pid_version = 0;
};

struct ESExecTarget {
  std::string path, signing_id, team_id;
  std::optional<bool> is_platform_binary;
  std::string cdhash;
  ESAuditToken token;
};

struct ESForkChild {
  ESAuditToken token;
  std::int64_t ppid = 0;
  std::int64_t original_ppid = 0;
  std::optional<ESAuditToken> responsible_token;
};

// One endpoint-security event.
struct ESEvent {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t pid = 0;
  std::int32_t pid_version = 0;
  std::int64_t ppid = 0, uid = 0;
  std::string console_user, username;
  ESProcess process;
  ESEventDetail event;
  ESAgentMatch agent_match;
  std::int64_t frame_schema = 0;
  std::optional<ESAuditToken> token;
  std::optional<ESAuditToken> responsible_token;
  std::int64_t original_ppid = 0;
  std::int64_t kernel_time_ns = 0;
  std::uint64_t mach_time = 0;
  std::optional<ESExecTarget> exec_target;
  std::optional<ESForkChild> fork_child;
  std::int64_t coalesced_writes = 0;
  std::int64_t elided_reads = 0;

  // 1 or 2: 2 only for a frame that claims schema 2 and carries a matching
  // token, a positive kernel time and (exec) its target or (fork) its child.
  int Schema() const;
  // "elided_reads" of an "open" event within 0..25600000000; else 0.
  std::int64_t CarriedReads() const;
  // "coalesced_writes" of a "write" or "exit" event within 0..12800000000; else 0.
  std::int64_t CarriedWrites() const;
  // The kernel's event time, when "kernel_time_ns" is positive.
  std::optional<Time> KernelTime() const;
};

inline constexpr std::int64_t kMaxCarriedReads = 25600000000;
inline constexpr std::int64_t kMaxCarriedWrites = 12800000000;

struct ESDeliveryLoss {
  std::uint64_t ring_dropped = 0, spool_refused = 0, spool_failed = 0, spool_discarded_bytes = 0;
};

struct ESV1ReadFilterReport {
  bool armed = false;
  std::int64_t rule_version = 0;
};

inline constexpr Sentinel kErrReadFilterIncomplete{"eslistener: v1_read_filter report lacks armed or rule_version"};

// The endpoint-security extension's periodic report. The raw members are
// kept as written (empty when absent).
struct ESHeartbeat {
  std::int64_t v = 0;
  std::string type;
  std::int64_t rss_mb = 0, buffer_depth = 0, spool_depth = 0;
  std::uint64_t oversize_frames_dropped = 0;
  std::int64_t watched_processes = 0, swept_dead = 0;
  std::map<std::string, std::uint64_t> event_counts;
  std::optional<kernelpolicy::AuthReport> auth;
  std::string boot_id;
  std::string delivery_loss;  // raw JSON
  std::string noise_mutes;    // raw JSON
  std::string v1_read_rule;
  std::string v1_read_filter;  // raw JSON
  // The control-peer identifier of the connection it came on; set by the
  // link, never read from JSON.
  std::uint64_t peer = 0;

  // No report when the member is absent or null; a decoding error otherwise.
  Result<std::optional<ESDeliveryLoss>> ParseDeliveryLoss() const;
  // No report when absent or null; both members must be present.
  Result<std::optional<ESV1ReadFilterReport>> ParseV1ReadFilter() const;
};

struct NEHeartbeat {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t extension_pid = 0;
  std::uint64_t flows_started = 0, flows_intercepted = 0, flows_observed = 0, flows_completed = 0, active_flows = 0;
  std::int64_t uptime_seconds = 0;
  std::uint64_t flows_nil_token_recovered = 0, flows_nil_token_dropped = 0;
};

struct NEFlowEvent {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t pid = 0, ppid = 0, uid = 0;
  std::string remote_host;
  std::int64_t remote_port = 0;
  std::string provider;
  std::int64_t bytes_in = 0, bytes_out = 0;
  std::string platform, kind;
  std::int32_t pid_version = 0;
};

struct NEHTTPEvent {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t pid = 0, ppid = 0, uid = 0;
  std::string remote_host;
  std::int64_t remote_port = 0;
  std::string provider, platform, http_method, http_path;
  std::int64_t http_status = 0;
  std::string request_content_type, response_content_type;
  std::string request_body, response_body;  // "request_body_preview", "response_body_preview"
};

struct NEFilterFlowEvent {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t pid = 0;
  std::string remote_host, remote_ip;
  std::int64_t remote_port = 0;
  std::string source;
  std::int32_t pid_version = 0;
};

struct NEFilterHeartbeat {
  std::int64_t v = 0;
  std::string type;
  Time timestamp{};
  std::int64_t extension_pid = 0, uptime_seconds = 0;
  std::uint64_t flows_seen = 0, flows_emitted = 0, flows_ip_only = 0, flows_dropped = 0;
  std::int64_t emit_queue_depth = 0;
  std::uint64_t heartbeats_dropped = 0;
  std::map<std::string, std::uint64_t> give_ups, declined;
};

struct DenyRecordWire {
  std::int64_t ts = 0;
  std::uint8_t lane = 0, event = 0;
  std::uint16_t rule_index = 0;
  std::int32_t pid = 0;
  std::uint32_t pid_version = 0;
  std::int32_t ppid = 0, root_pid = 0;
  std::uint64_t root_start_us = 0;
  std::uint8_t tier = 0, flags = 0;
  std::string cdhash;
  std::optional<kernelpolicy::ScriptStat> script_stat;
  std::string argv_sha256, path, argv, host;
};

struct KernelDenyFrame {
  std::string type;
  std::int64_t v = 0;
  std::uint64_t dropped = 0;
  std::vector<DenyRecordWire> records;
};

struct ModelContactFrame {
  std::string type;
  std::int64_t v = 0;
  std::int64_t ts = 0;
  std::int32_t pid = 0;
  std::uint32_t pid_version = 0;
  std::string host;
  std::int64_t port = 0;
};

struct LoopbackAttributionFrame {
  std::string type;
  std::int64_t v = 0;
  std::int64_t ts = 0;
  std::int32_t pid = 0;
  std::uint32_t pid_version = 0;
  std::int64_t local_port = 0, remote_port = 0;
};

Result<ESEvent> DecodeESEvent(std::string_view text);
Result<ESHeartbeat> DecodeESHeartbeat(std::string_view text);
Result<NEHeartbeat> DecodeNEHeartbeat(std::string_view text);
Result<NEFlowEvent> DecodeNEFlowEvent(std::string_view text);
Result<NEHTTPEvent> DecodeNEHTTPEvent(std::string_view text);
Result<NEFilterFlowEvent> DecodeNEFilterFlowEvent(std::string_view text);
Result<NEFilterHeartbeat> DecodeNEFilterHeartbeat(std::string_view text);
Result<KernelDenyFrame> DecodeKernelDenyFrame(std::string_view text);
Result<ModelContactFrame> DecodeModelContactFrame(std::string_view text);
Result<LoopbackAttributionFrame> DecodeLoopbackAttributionFrame(std::string_view text);

// The ten record kinds, in the order of the link's channels.
enum class FrameKind {
  kESEvent,
  kNEFlow,
  kNEHTTP,
  kNEHeartbeat,
  kESHeartbeat,
  kNEFilterHeartbeat,
  kNEFilterFlow,
  kKernelDeny,
  kModelContact,
  kLoopbackAttribution,
};

// The reason a frame of this kind that does not decode is counted under.
const drops::Reason& DecodeDropReason(FrameKind kind);

// Matched as a root agent: matched, a platform, and a reason that is not one
// of lineage ("watched", "parent_is_agent", "child_inherit").
bool IsRootAgentMatch(const ESAgentMatch& m);

// The agent action an endpoint event stands for, or none (exit, write, a
// close that did not modify, and kinds the daemon does not map).
std::optional<monitor::AgentAction> ToAgentAction(const ESEvent& e);

}  // namespace tovra::eslistener
