// What the container profile enforces once a CONNECT is admitted: the lease
// every container tunnel holds (one of 64 slots while it waits for its first
// bytes, and a flow-budget handle for its whole life), the checks each
// request of an intercepted LLM tunnel passes before it is inspected, and
// the first-record check of a blind tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/flowbudget/flowbudget.h"
#include "internal/forwardproxy/conn.h"
#include "internal/forwardproxy/http1.h"

namespace tovra::forwardproxy {

inline constexpr std::int64_t kMaxTunnelsInPeek = 64;
inline constexpr std::size_t kMaxTunnelHostValue = 261;
inline constexpr std::size_t kMaxTunnelHelloRecord = 16384;
inline constexpr std::chrono::seconds kTunnelHelloDeadline{10};
inline constexpr std::size_t kTunnelDenialTargetCap = 512;
inline constexpr std::string_view kFlowStateContainerMITM = "container_mitm";
inline constexpr std::string_view kFlowStateContainerBlind = "container_blind_tunnel";
inline constexpr std::string_view kTooManyTunnels = "tovra proxy: too many concurrent tunnels";

// The proxy's tunnel accounting, shared by all its container tunnels.
struct TunnelSlots {
  std::atomic<std::int64_t> in_peek{0};
  std::atomic<std::uint64_t> overload{0};
  std::atomic<std::uint64_t> seq{0};
};

// One container tunnel's hold on a peek slot and a flow handle. Each is
// given back exactly once however many paths end the tunnel.
class TunnelLease {
 public:
  // Outside the container profile the lease holds nothing and is granted.
  // budget null: no flow handle is taken.
  static std::unique_ptr<TunnelLease> Acquire(bool container, TunnelSlots& slots, flowbudget::Budget* budget,
                                              std::string_view host, std::string_view flow_state);
  ~TunnelLease() { Release(); }
  TunnelLease(const TunnelLease&) = delete;
  TunnelLease& operator=(const TunnelLease&) = delete;

  bool Refused() const { return refused_; }
  bool HoldsPeek() const { return peek_; }
  bool HoldsFlow() const { return flow_ != nullptr; }
  void ReleasePeek();
  // The peek slot, then the flow handle (as completed).
  void Release();

 private:
  explicit TunnelLease(TunnelSlots* slots) : slots_(slots) {}
  TunnelSlots* slots_;
  std::shared_ptr<flowbudget::FlowHandle> flow_;
  bool peek_ = false;
  bool refused_ = false;
  std::atomic<bool> peek_done_{false}, flow_done_{false};
};

struct AuthorityBinding {
  std::string reason;        // "" when the request names the CONNECT host
  std::string connect_host;  // empty only for a tunnel with no CONNECT host
};
// connect_host: the normalised host of the CONNECT that opened the tunnel.
AuthorityBinding ContainerBindAuthority(std::string_view connect_host, const Head& req);

std::string ContainerUpgradeRefusal(const Head& req);

// The codings of Content-Encoding tokens and whether all are known.
struct Codings {
  std::vector<std::string> codings;
  bool known = true;
};
Codings ContainerCanonicalCodings(const std::vector<std::string>& tokens);
// Refuses unknown or stacked codings; otherwise rewrites the field to its
// one lower-case coding (or removes it).
std::string ContainerCanonicalContentEncoding(Head& req);

bool IsCanonicalRequestPath(std::string_view path);
// Whether an LLM host's request must be refused for its path (the target's
// path, percent-decoded, before any cleaning).
bool ContainerNoncanonicalLLMPath(bool container, std::string_view host, std::string_view target);

bool IsContainerPassthroughPath(std::string_view method, std::string_view path);
bool IsModelListRequest(std::string_view method, std::string_view path);
bool ContainerPassthroughDecision(std::string_view host, std::string_view method, std::string_view path);
// The path of a request target (up to "?") in its lexically clean form;
// "" for an empty path.
std::string CleanRequestPath(std::string_view target);

// The raw 403 a refused request inside a tunnel gets; target is masked and
// cut to 512 bytes.
std::string TunnelDenialAnswer(std::string_view reason, std::string_view target);
// The request's URI cut to 512 bytes, as a tunnel denial shows it.
std::string TunnelDenialTarget(std::string_view uri);

// The client's first record on a blind tunnel.
struct TunnelHello {
  std::string bytes;        // what was read, to be replayed upstream
  std::string server_name;  // from a ClientHello; "" when none
  std::string reason;       // a refusal, or ""
  bool ended = false;       // the client went away without a byte
};
net::awaitable<TunnelHello> PeekTunnelHello(Conn& c, std::chrono::nanoseconds deadline);

// The refusal for a blind tunnel's server name, or "". interception_off:
// the local policy has switched TLS interception off.
std::string ContainerTunnelSNIVerdict(std::string_view target, std::string_view server_name, bool interception_off);

// What a blind container tunnel reports to the proxy that runs it.
struct BlindTunnelHooks {
  std::chrono::nanoseconds hello_deadline = kTunnelHelloDeadline;
  bool interception_off = false;
  // Called once the first record is read, whatever its verdict.
  std::function<void()> release_peek;
  // A refusal: the reason followed by ": sni=" and the server name.
  std::function<void(const std::string& reason)> on_refused;
  // The tunnel passes.
  std::function<void()> on_pass;
};
// Runs a blind tunnel to its end: the upstream's bytes flow to the client at
// once, the client's first record is judged before anything of the
// client's goes upstream. Returns after the upstream-to-client copy ended;
// both connections are closed on a refusal or an empty client.
net::awaitable<void> ContainerTunnel(Conn& client, Conn& upstream, std::string_view target,
                                     const BlindTunnelHooks& hooks);

}  // namespace tovra::forwardproxy
