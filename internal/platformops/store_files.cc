#include "internal/platformops/store_files.h"

#include <cstdlib>

#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace tovra::platformops {

StoreLayout StoreLayout::Default() {
  const char* bundle = std::getenv(std::string(kSystemCABundleEnv).c_str());
  return StoreLayout{
      .root = paths::Join({paths::ProgramDataRoot(), "platform"}),
      .system_ca_bundle = bundle != nullptr && *bundle != '\0' ? std::string(bundle) : std::string(kSystemCABundlePath),
  };
}

std::string StoreLayout::RootStoreDir() const { return paths::Join({root, "root-store"}); }
std::string StoreLayout::InternetSettingsKey() const { return paths::Join({root, "internet-settings.json"}); }
std::string StoreLayout::InternetSettingsPolicyKey() const {
  return paths::Join({root, "internet-settings-policy.json"});
}
std::string StoreLayout::MachineEnvironmentKey() const { return paths::Join({root, "machine-environment.json"}); }
std::string StoreLayout::ServicesDir() const { return paths::Join({root, "services"}); }
std::string StoreLayout::EventLogSourcesDir() const { return paths::Join({root, "event-log", "Application"}); }

}  // namespace tovra::platformops
