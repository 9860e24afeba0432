// The container run's network facts and the logic that keeps the kernel's
// egress rules in step with the proxy gate. In the container run mode two
// enforcement points guard the agent's egress: the gate's private-network
// exemptions and the kernel egress rules that the container's PID 1
// installed from the same signed pack before the daemon started. When a
// newer pack changes the private-network posture both change: the gate at
// once, the kernel by a direct re-install or a request to PID 1, retried
// after every run heartbeat until the kernel table matches the gate.
//
// The container run mode refuses to start on this platform, so no record is
// ever set there and every operation returns at once; the direct rule
// install refuses in any case.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/cidr.h"

namespace tovra::forwardproxy {

class Proxy;

// What the container's kernel egress rules are built from.
struct EgressRuleSet {
  std::vector<netaddr::Addr> resolvers;
  std::vector<netaddr::Prefix> exemptions;
  std::vector<netaddr::Addr> gateways;
  std::vector<std::uint16_t> daemon_ports;
};

// Installs the kernel egress rules: the rule tables exist only on Linux
// containers; this platform answers "nftables: egress rules exist only on
// linux" without looking at the set.
Status ReinstallRules(const EgressRuleSet& rules);
// The distinct "nameserver" addresses of a resolv.conf text, in file order
// (zone dropped, IPv4-mapped addresses unmapped, unparsable lines skipped).
std::vector<netaddr::Addr> ParseResolvConf(std::string_view text);
// The default IPv4 and IPv6 gateways of the routing tables at these paths;
// none when the tables are absent.
std::vector<netaddr::Addr> DefaultGateways(const std::string& route_path = "/proc/net/route",
                                           const std::string& ipv6_route_path = "/proc/net/ipv6_route");
// "<dir of socket>/reinstall/request.json".
std::string ReinstallRequestPathFor(std::string_view control_socket);
// The request file PID 1 reads: {"digest","pack_b64","signature",
// "signing_key_id" (left out when empty)}, written atomically with mode 0644.
Status WriteReinstallRequest(const std::string& path, std::string_view digest, std::string_view pack,
                             std::string_view signature, std::string_view key_id);
// Asks PID 1 over its control socket to re-install from the request file.
Status RequestReinstallViaPID1(const std::string& control_socket, std::string_view digest, std::string_view pack,
                               std::string_view signature, std::string_view key_id);

// The valid gateway addresses joined by ",", or "none".
std::string GatewayString(const std::vector<netaddr::Addr>& gateways);
// Same length and the same prefixes in the same order.
bool SamePrefixes(const std::vector<netaddr::Prefix>& a, const std::vector<netaddr::Prefix>& b);
// A list as the log lines print it: "[10.0.0.0/8 fc00::/7]".
std::string PrefixListText(const std::vector<netaddr::Prefix>& list);

class ContainerNetwork {
 public:
  using Reinstaller = std::function<Status(const std::vector<netaddr::Prefix>&)>;

  ContainerNetwork();

  // A fresh record (container run mode only): not adopted, no artifact, an
  // empty gate set, a clean kernel table.
  void Set(std::vector<netaddr::Prefix> env, std::vector<netaddr::Addr> gateways, std::vector<int> daemon_ports,
           std::string control_socket);
  // The pack adopted last, for a request to PID 1; nothing without a record.
  void NoteAdoptedArtifact(std::string digest, std::string raw, std::string signature, std::string key_id);
  // Turns a pack's posture into the gate's exemption set and re-installs the
  // kernel rules when the set moved; an error refuses the pack. A failed
  // re-install does not.
  Status ApplyPrivatePolicy(Proxy& proxy, std::string_view posture, const std::vector<std::string>& cidrs);
  // Re-installs when the kernel table is still dirty (the heartbeat's hook).
  void RetryKernelRules();
  // The direct install, then PID 1 (the default re-installer).
  Status ReinstallContainerRules(const std::vector<netaddr::Prefix>& list);

  struct State {
    bool exists = false, adopted = false, kernel_dirty = false;
    std::vector<netaddr::Prefix> gate_allow;
  };
  State Snapshot() const;

  void SetReinstallerForTest(Reinstaller r) { reinstall_ = std::move(r); }
  void SetResolvConfPathForTest(std::string p) { resolv_conf_ = std::move(p); }
  void SetDirectInstallForTest(std::function<Status(const EgressRuleSet&)> f) { direct_ = std::move(f); }

 private:
  struct Artifact {
    std::string digest, raw, signature, key_id;
  };
  struct Record {
    std::vector<netaddr::Prefix> env;
    std::vector<netaddr::Addr> gateways;
    std::vector<int> daemon_ports;
    bool adopted = false;
    std::string control_socket;
    std::optional<Artifact> artifact;
    std::vector<netaddr::Prefix> gate_allow;
    bool kernel_dirty = false;
  };
  void ReinstallGateSet(const std::vector<netaddr::Prefix>& list);

  mutable std::mutex mu_;
  std::optional<Record> rec_;
  Reinstaller reinstall_;
  std::function<Status(const EgressRuleSet&)> direct_;
  std::string resolv_conf_ = "/etc/resolv.conf";
};

}  // namespace tovra::forwardproxy
