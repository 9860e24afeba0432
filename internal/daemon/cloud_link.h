// The daemon's cloud API client: built in step 2 for the configuration's API
// URL and token, told the effective ingest URL and the host address. The
// public resolvers come from TOVRA_PUBLIC_RESOLVERS when it is set (a comma
// list; empty means none), else the four defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/client.h"
#include "internal/cloud/daemon_config.h"
#include "internal/crypto/device_key.h"

namespace tovra::daemon {

std::vector<std::string> PublicResolversFromEnv();

struct CloudLink {
  std::shared_ptr<cloud::Client> client;
  bool ingest_ok = true;
};

// Never fails: a refused API URL still gives a client whose requests fail
// with the refusal; a refused ingest URL warns and sets ingest_ok false.
CloudLink BuildCloudLink(const cloud::DaemonConfig& config, std::string_view host_ip);

// Gives the device key to the client; a refusal warns and registration goes
// on without a signing key.
void InstallDeviceKey(cloud::Client& client, const crypto::KeyPair& key, bool minted);

}  // namespace tovra::daemon
