#include "internal/daemon/cloud_link.h"

#include <cstdlib>

#include "internal/log/log.h"

namespace tovra::daemon {

std::vector<std::string> PublicResolversFromEnv() {
  const char* v = std::getenv("TOVRA_PUBLIC_RESOLVERS");
  if (v == nullptr) return cloud::DefaultPublicResolvers();
  std::vector<std::string> out;
  std::string_view rest(v);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

CloudLink BuildCloudLink(const cloud::DaemonConfig& config, std::string_view host_ip) {
  cloud::ClientOptions opts;
  opts.resolver.public_resolvers = PublicResolversFromEnv();
  CloudLink link;
  link.client = cloud::NewClient(config.api_url, config.token, std::move(opts));
  if (auto st = link.client->SetIngestURL(config.EffectiveIngestURL()); !st) {
    link.ingest_ok = false;
    log::Warn("ingest endpoint rejected, falling back to the API endpoint: {}", st.error());
  }
  if (!host_ip.empty()) link.client->SetIPAddress(std::string(host_ip));
  return link;
}

void InstallDeviceKey(cloud::Client& client, const crypto::KeyPair& key, bool minted) {
  if (auto st = client.SetDeviceKey(key); !st) {
    log::Warn(
        "{}device key rejected, registering without signing_pubkey (config-token lane only; the config token remains "
        "fully valid): {}",
        minted ? "minted " : "", st.error());
  }
}

}  // namespace tovra::daemon
