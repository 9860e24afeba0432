// `tovra doctor`: eighteen health checks, a table or JSON, and an exit code
// that is the worst severity found.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/doctor/check.h"

namespace tovra::doctor {

// The rows that inspect the macOS system-extension machinery. This build
// starts none of their tools and reads none of their folders, so each gives
// its answer for a missing tool or folder.
std::vector<DoctorCheck> SystemExtensionChecks();
// The training corpus: TOVRA_DOGFOOD_CORPUS, else dogfood.jsonl in the root
// data folder.
DoctorCheck CheckCorpusCapture(const std::string& root_data_dir);
// The eighteen checks in order.
std::vector<DoctorCheck> DoctorChecks();

// The words after "doctor": "--json", "--verbose" or "-v"; others ignored.
// Exit 1 for a worst severity of WARN, 2 for CRIT, else 0.
int RunDoctor(const std::vector<std::string>& args, std::ostream& out, bool out_is_terminal);

}  // namespace tovra::doctor
