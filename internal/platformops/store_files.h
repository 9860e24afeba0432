// Where the stand-in stores of the machine's settings live and how their files
// are written. Everything sits under one folder, <ProgramData>/Tovra/platform
// by default:
//
//   root-store/<sha256 of the DER>.pem   the machine's trusted root certificates
//   internet-settings.json               machine Internet Settings key (AutoConfigURL)
//   internet-settings-policy.json        policy Internet Settings key (ProxySettingsPerUser)
//   machine-environment.json             machine environment variables
//   services/<name>.json                 installed services (service_control.h)
//   event-log/Application/<source>.json  registered event-log sources
//
// The JSON files are registry keys in the form of registry_key.h, except the
// service records. Nothing here touches the host's own trust store, proxy
// configuration or environment.
//
// The machine's trusted roots are the host's system CA bundle (read only,
// never written) followed by what root-store/ holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::platformops {

// The host's system CA bundle; the environment variable overrides it (tests
// point it into their own folder).
inline constexpr std::string_view kSystemCABundlePath = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view kSystemCABundleEnv = "TOVRA_SYSTEM_CA_BUNDLE";

// Files of the stores are readable by everyone, as the settings they stand
// for are; only their owner (the elevated caller) writes them.
inline constexpr mode_t kStoreFileMode = 0644;
// No store file is legitimately larger.
inline constexpr int64_t kMaxStoreFileBytes = 1 << 20;

struct StoreLayout {
  std::string root;
  // The host's system CA bundle; empty: none (the roots are root-store/ alone).
  std::string system_ca_bundle;

  // <ProgramData>/Tovra/platform, and TOVRA_SYSTEM_CA_BUNDLE when set and not
  // empty, else kSystemCABundlePath.
  static StoreLayout Default();

  std::string RootStoreDir() const;
  std::string InternetSettingsKey() const;
  std::string InternetSettingsPolicyKey() const;
  std::string MachineEnvironmentKey() const;
  std::string ServicesDir() const;
  std::string EventLogSourcesDir() const;
};

}  // namespace tovra::platformops
