// Where the container network record meets the daemon: the forward-proxy
// build step records the container's network facts (container run mode
// only), the run pack's adoption applies its container section (the
// private-network posture, then the egress settings), and the run heartbeat
// retries a kernel re-install that failed. The container run mode refuses
// on this platform, so no record is ever made and these return at once.
#pragma once

#include <string>

#include "internal/daemon/daemon_build.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/errors/error.h"
#include "internal/forwardproxy/container_network.h"
#include "internal/forwardproxy/proxy.h"
#include "internal/packwire/pack.h"

namespace tovra::daemon {

// Holds the component in the hub and, in a container run, records the
// network facts: the environment's exemptions (what the proxy holds now),
// the default gateways, the proxy and API ports and PID 1's control socket.
void WireContainerNetwork(DaemonParts& parts, const DaemonBuild& b, forwardproxy::Proxy& proxy,
                          const std::string& control_socket);

// The pack's container section: the posture onto the gate (an invalid one
// refuses the pack with "container pack: %w; refusing the pack"), then the
// egress settings, with a warning when an allowlist admits no LLM provider.
Status ApplyContainerPack(DaemonParts& parts, forwardproxy::Proxy& proxy, const packwire::Pack& pack);

// The run heartbeat's hook after each successful tick.
void RetryContainerKernelRules(DaemonParts& parts);

}  // namespace tovra::daemon
