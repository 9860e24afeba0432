#include "internal/doctor/doctor.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/doctor/coexist.h"
#include "internal/doctor/hooks.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/duration.h"

namespace tovra::doctor {

std::vector<DoctorCheck> SystemExtensionChecks() {
  return {
      {"zombie-extensions", Severity::kWarn, "n/a", "could not run systemextensionsctl list", ""},
      {"db.plist-size", Severity::kWarn, "unreadable", "cannot stat db.plist (run as root for full check)", ""},
      {"uuid-dirs", Severity::kWarn, "unreadable", "cannot read /Library/SystemExtensions/ (run as root)", ""},
      {"sysextd", Severity::kCrit, "down", "sysextd is not running",
       "sudo launchctl kickstart -k system/com.apple.sysextd"},
      {"developer-mode", Severity::kOK, "off", "developer mode is off (correct for the decoupled-daemon loop)", ""},
      {"signing-identity", Severity::kOK, "n/a", "TovraAgent.app not installed", ""},
  };
}

DoctorCheck CheckCorpusCapture(const std::string& root_data_dir) {
  const std::string name = "corpus-capture";
  const char* env = std::getenv("TOVRA_DOGFOOD_CORPUS");
  const std::string path = env != nullptr && *env != '\0' ? env : paths::Join({root_data_dir, "dogfood.jsonl"});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {name, Severity::kWarn, "off", "no dogfood corpus at " + path,
            "Add TOVRA_DOGFOOD_CORPUS to the daemon plist EnvironmentVariables and restart the daemon"};
  }
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto age = std::chrono::system_clock::now() - mtime;
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  const std::string value = fmt::format("{}h", hours);
  if (age <= std::chrono::hours(12)) {
    const auto minutes = std::chrono::round<std::chrono::minutes>(age);
    return {name, Severity::kOK, value,
            fmt::format("corpus fresh ({} bytes, last row {} ago)", st.st_size, textfmt::FormatDuration(minutes)), ""};
  }
  const auto rounded = std::chrono::round<std::chrono::hours>(age);
  return {name, Severity::kWarn, value,
          fmt::format("corpus last grew {} ago ({} bytes) \u2014 capture may be off", textfmt::FormatDuration(rounded),
                      st.st_size),
          "Confirm TOVRA_DOGFOOD_CORPUS is in the daemon plist, then restart the daemon. A reinstall drops hand-set "
          "env vars."};
}

namespace {
DoctorCheck NotApplicable(std::string name) {
  return {std::move(name), Severity::kOK, "n/a", "system extensions and NetworkExtension are macOS concepts", ""};
}
}  // namespace

std::vector<DoctorCheck> DoctorChecks() {
  const std::string root = paths::RootDataDir();
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";
  std::vector<DoctorCheck> out = SystemExtensionChecks();
  out.push_back(CheckCorpusCapture(root));
  out.push_back(CheckHookEnforceable(home));
  out.push_back(CheckHookLanesWired(home));
  out.push_back(CheckHookProfiles());
  out.push_back(CheckCAMirrorAgrees(root));
  out.push_back(CheckTrustBundleCoversAdminRoots(root));
  out.push_back(CheckUpstreamEgressReachable());
  out.push_back({"legacy-system-pac", Severity::kOK, "n/a", "macOS only", ""});
  out.push_back(CheckTenantBinding());
  out.push_back(NotApplicable("foreign-network-extension"));
  out.push_back(NotApplicable("foreign-endpoint-security"));
  out.push_back(NotApplicable("default-route-tunnel"));
  return out;
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, bool out_is_terminal) {
  bool as_json = false, verbose = false;
  for (const auto& a : args) {
    if (a == "--json") as_json = true;
    if (a == "--verbose" || a == "-v") verbose = true;
  }
  const std::vector<DoctorCheck> checks = DoctorChecks();
  if (as_json) {
    PrintDoctorJSON(out, checks);
  } else {
    PrintDoctorReport(out, checks, verbose, out_is_terminal);
  }
  switch (WorstSeverity(checks)) {
    case Severity::kWarn:
      return 1;
    case Severity::kCrit:
      return 2;
    default:
      return 0;
  }
}

}  // namespace tovra::doctor
