#include "internal/daemon/container_network_wiring.h"

#include <fmt/format.h>

#include "internal/forwardproxy/container_gate.h"
#include "internal/forwardproxy/egress.h"
#include "internal/log/log.h"

namespace tovra::daemon {

void WireContainerNetwork(DaemonParts& parts, const DaemonBuild& b, forwardproxy::Proxy& proxy,
                          const std::string& control_socket) {
  if (!parts.container_network) parts.container_network = std::make_shared<forwardproxy::ContainerNetwork>();
  if (!b.run_mode) return;
  parts.container_network->Set(proxy.AllowPrivate(), forwardproxy::DefaultGateways(), {b.port, b.api_port},
                               control_socket);
}

Status ApplyContainerPack(DaemonParts& parts, forwardproxy::Proxy& proxy, const packwire::Pack& pack) {
  const packwire::ContainerSection section = pack.container.value_or(packwire::ContainerSection{});
  if (parts.container_network) {
    if (Status st = parts.container_network->ApplyPrivatePolicy(proxy, section.private_networks,
                                                                 section.private_cidrs);
        !st) {
      return Fail(WrapAs(st.error(), fmt::format("container pack: {}; refusing the pack", st.error().Text())));
    }
  }
  forwardproxy::ContainerEgress egress;
  egress.mode = section.egress_mode;
  for (const packwire::EgressAllow& a : section.egress_allow) {
    forwardproxy::EgressAllow e;
    e.host = a.host;
    for (std::int64_t port : a.ports) e.ports.push_back(static_cast<int>(port));
    egress.allow.push_back(std::move(e));
  }
  proxy.SetContainerEgress(egress);
  const forwardproxy::ContainerEgress stored = proxy.CurrentEgress();
  const std::vector<std::string> llm = forwardproxy::LLMProviderAllowHosts(stored);
  if (stored.mode == "allowlist" && llm.empty()) {
    log::Warn("container pack: egress allowlist ({} entr(ies)) admits no LLM provider host; the agent cannot reach "
              "its model through the proxy",
              stored.allow.size());
  } else if (!llm.empty()) {
    log::Info("container pack: egress {} admits the LLM provider host(s) {}", stored.mode, fmt::join(llm, ", "));
  }
  return {};
}

void RetryContainerKernelRules(DaemonParts& parts) {
  if (parts.container_network) parts.container_network->RetryKernelRules();
}

}  // namespace tovra::daemon
