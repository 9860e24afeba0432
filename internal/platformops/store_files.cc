#include "internal/platformops/store_files.h"

#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace tovra::platformops {

StoreLayout StoreLayout::Default() { return StoreLayout{paths::Join({paths::ProgramDataRoot(), "platform"})}; }

std::string StoreLayout::RootStoreDir() const { return paths::Join({root, "root-store"}); }
std::string StoreLayout::InternetSettingsKey() const { return paths::Join({root, "internet-settings.json"}); }
std::string StoreLayout::InternetSettingsPolicyKey() const {
  return paths::Join({root, "internet-settings-policy.json"});
}
std::string StoreLayout::MachineEnvironmentKey() const { return paths::Join({root, "machine-environment.json"}); }
std::string StoreLayout::ServicesDir() const { return paths::Join({root, "services"}); }
std::string StoreLayout::EventLogSourcesDir() const { return paths::Join({root, "event-log", "Application"}); }

}  // namespace tovra::platformops
