// The doctor's coexistence and tenant-binding rows: the CA copy the agents
// use, the CA bundle, the upstream proxy the daemon chains through, and
// whether a deploy token binds the daemon to a tenant.
#pragma once

#include <optional>
#include <string>

#include "internal/cloud/daemon_config.h"
#include "internal/doctor/ca_dir.h"
#include "internal/doctor/check.h"

namespace tovra::doctor {

// root_data_dir: the folder the message names as holding no root-owned CA.
DoctorCheck CAMirrorCheckFromResolution(const std::optional<Error>& err, const CADirResolution& res,
                                        const std::string& root_data_dir);
// Over the candidate homes of the user-profiles folder and the root data folder.
DoctorCheck CheckCAMirrorAgrees(const std::string& root_data_dir);
DoctorCheck CheckTrustBundleCoversAdminRoots(const std::string& root_data_dir);
DoctorCheck CheckUpstreamEgressReachable();
// The binding from a loaded configuration (or its error) at config_path.
DoctorCheck TenantBindingFrom(const Result<cloud::DaemonConfig>& cfg, const std::string& config_path);
DoctorCheck CheckTenantBinding();
// "environment variable", "config file", "MDM managed preferences" or "unknown source".
std::string TokenSourceLabel(std::string_view source);

}  // namespace tovra::doctor
