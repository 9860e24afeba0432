// `tovra diag`: the diagnostic report as one JSON document. The running
// daemon's own report comes first (its diag route, with the data folder's
// token); when that cannot be had the report is built here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/dashboard/diag_report.h"

namespace tovra::cmd {

inline constexpr int kDiagDefaultPort = 8080;
inline constexpr std::chrono::seconds kDiagRouteTimeout{2};

struct DiagCommandSources {
  // The token file; empty: the data folder's dashboard-token.
  std::string token_file;
  // What the locally built report reads.
  dashboard::DiagSources collect;
};

// The words after "diag". Exit 0, or 1 when --api-port is not a number or
// the report cannot be written.
int RunDiag(const std::vector<std::string>& args, Streams& io, const DiagCommandSources& sources = {});

}  // namespace tovra::cmd
