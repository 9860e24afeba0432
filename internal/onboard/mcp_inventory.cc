#include "internal/onboard/mcp_inventory.h"

#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "internal/onboard/settings_file.h"
#include "internal/rootread/rootread.h"

namespace tovra::onboard {

MCPInventory ReadMCPInventory(std::string_view data_dir, std::string_view home,
                              std::chrono::system_clock::time_point now) {
  (void)home;
  (void)now;
  MCPInventory inv;
  if (!DirExists(data_dir)) {
    inv.reason = fmt::format("the data dir {} does not exist; pass --data-dir with the daemon's", data_dir);
    return inv;
  }
  auto bytes = rootread::Under(data_dir, kMCPSummaryFile, kMCPSummaryReadLimit);
  if (!bytes) {
    const Error& err = bytes.error();
    if (IsNotExist(err)) {
      inv.reason = fmt::format(
          "the daemon has written no MCP inventory summary to {}: it predates the summary, runs no inventory, has "
          "not finished its first scan, or uses another data dir (pass --data-dir)",
          data_dir);
    } else if (err.OwnCode() == std::errc::permission_denied ||
               (err.Cause() != nullptr && err.Cause()->OwnCode() == std::errc::permission_denied) ||
               err.Text().find("permission denied") != std::string::npos) {
      inv.reason = fmt::format(
          "the MCP inventory summary in {} is not readable by this user ({}; the read opens the data dir itself, so "
          "a dir this user may search but not read refuses it too); run this command as an administrator",
          data_dir, err.Text());
    } else {
      inv.reason = fmt::format("the MCP inventory summary in {} could not be read ({})", data_dir, err.Text());
    }
    return inv;
  }
  // The summary's record belongs to the MCP inventory, which this build does
  // not have: no file is taken for a summary.
  inv.reason = fmt::format("{} in {} is not an inventory summary (this build reads no summary format)",
                           kMCPSummaryFile, data_dir);
  return inv;
}

void PrintMCPInventory(std::ostream& out, const MCPInventory& inv, std::chrono::system_clock::time_point now,
                       bool daemon_running) {
  (void)now;
  if (!inv.available || !inv.summary) {
    out << fmt::format("\n  MCP servers: UNAVAILABLE, {}. This is not an empty inventory.\n", inv.reason);
    return;
  }
  const MCPSummary& s = *inv.summary;
  out << fmt::format("\n  MCP servers in \"{}\" (the daemon's inventory as of {}; reported, not counted)\n", s.home,
                     s.computed_at);
  if (s.clients.empty()) {
    out << "    none declared in any config file the scan reads\n";
  } else {
    for (const auto& c : s.clients) out << fmt::format("    {:<12} declared {}\n", c.client, c.declared);
  }
  out << fmt::format("    undeclared and running: {}\n", s.undeclared_running);
  if (!s.complete) {
    out << fmt::format(
        "    ⚠ INCOMPLETE: {} config file(s) unread, {} unsupported, {} exec record(s) evicted. The counts are wrong "
        "in both directions: an unread config's servers read as undeclared, an evicted exec's server as dormant\n",
        s.configs_unread, s.configs_unsupported, s.execs_evicted);
  }
  if (!s.exec_lane_live) {
    out << "    ⚠ the exec lane was not live, so running and dormant say nothing about that moment\n";
  }
  if (!daemon_running) out << "    ⚠ the daemon is not running, so this is the last summary it wrote\n";
}

}  // namespace tovra::onboard
