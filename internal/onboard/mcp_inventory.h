// The coverage report's MCP block: the daemon's MCP inventory summary
// (artifacts-summary.json in its data folder), read without trusting it, and
// its lines. A summary that cannot be used is never shown as an empty
// inventory: the block says UNAVAILABLE and why. No daemon of this build
// writes the summary yet, so the block is unavailable with its reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::onboard {

struct MCPClientCounts {
  std::string client;
  std::int64_t declared = 0;
};

// The counts of one summary, as the report shows them.
struct MCPSummary {
  std::string home;
  std::string computed_at;  // RFC 3339, UTC
  bool complete = false;
  bool exec_lane_live = false;
  std::int64_t configs_unread = 0;
  std::int64_t configs_unsupported = 0;
  std::int64_t execs_evicted = 0;
  std::int64_t undeclared_running = 0;
  std::vector<MCPClientCounts> clients;
};

struct MCPInventory {
  bool available = false;
  std::string reason;
  std::optional<MCPSummary> summary;
};

inline constexpr std::string_view kMCPSummaryFile = "artifacts-summary.json";
inline constexpr std::int64_t kMCPSummaryReadLimit = 1024 * 1024;

MCPInventory ReadMCPInventory(std::string_view data_dir, std::string_view home,
                              std::chrono::system_clock::time_point now);
void PrintMCPInventory(std::ostream& out, const MCPInventory& inv, std::chrono::system_clock::time_point now,
                       bool daemon_running);

}  // namespace tovra::onboard
