// The diagnostic report (what `tovra diag` prints and /api/diag answers):
// the daemon's health record, whether the daemon and the extension
// processes run, the extension list, the posture record, the forwarder's
// backlog, the daemon log's last lines and recent crash reports. Building
// it never fails: every failure becomes a field value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::dashboard {

inline constexpr std::size_t kDiagLogLines = 50;
inline constexpr std::size_t kDiagCrashReports = 3;
inline constexpr std::string_view kCrashReportFilter = "TovraNetworkExtension";
// The health body embedded at most; a longer one is not read further.
inline constexpr std::size_t kDiagHealthCap = 16 << 20;
inline constexpr std::chrono::seconds kDiagHealthTimeout{10};

struct ExtensionStatus {
  int active_count = 0;
  std::vector<std::string> pending_uninstall;
  std::string raw;
};

struct DiagReport {
  std::string timestamp;
  std::string daemon_health;  // one JSON object; empty: none
  std::string daemon_error;
  bool ne_alive = false;
  bool es_alive = false;
  bool daemon_alive = false;
  ExtensionStatus extensions;
  std::string tamper;  // the posture record as JSON
  std::int64_t forwarder_queue_depth = 0;
  std::optional<std::vector<std::string>> last_logs;  // nullopt: not collected
  std::vector<std::string> crash_reports;
};

// What the builder reads from the machine; each empty member is the real one.
struct DiagSources {
  std::function<std::chrono::system_clock::time_point()> now;
  // Whether a process of exactly that name runs.
  std::function<bool(std::string_view name)> process_alive;
  // The posture record as JSON, its update channel filled in.
  std::function<std::string()> posture;
  // The daemon log (paths::LogFile()).
  std::string log_file;
  // The crash-report folders, in order; empty: the user's and the system's.
  std::optional<std::vector<std::string>> crash_dirs;
};

DiagReport CollectDiag(int api_port, bool include_logs, const DiagSources& sources = {});

// The report as JSON indented by two spaces, "<" ">" "&" escaped, without
// the final newline.
Result<std::string> EncodeDiagReport(const DiagReport& r);

// Whether a process of exactly that name runs. Only "tovra",
// "TovraNetworkExtension" and "TovraEndpointExtension" are asked about; on
// this build the probe starts no program and answers false.
bool IsProcessAlive(std::string_view name);

// The last n lines of the file, read link-safely from its last MiB; trailing
// newlines dropped. Empty when the file cannot be read.
std::vector<std::string> TailLogFile(std::string_view path, std::size_t n);

// Entries whose name contains filter, folder by folder in name order; of
// more than max, the last max of that order.
std::vector<std::string> RecentCrashReports(const std::vector<std::string>& dirs, std::string_view filter,
                                            std::size_t max);

}  // namespace tovra::dashboard
