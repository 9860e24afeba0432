#include "cmd/tovra/print_path_command.h"

#include <ostream>

#include <fmt/format.h>

#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/textfmt/quote.h"

namespace tovra::cmd {

std::map<std::string, std::string> PrintablePaths() {
  return {{"claude-managed-dropin", paths::TovraClaudeManagedDropIn()},
          {"claude-managed-settings-dir", paths::ClaudeCodeManagedSettingsDir()}};
}

namespace {
std::string Names(const std::map<std::string, std::string>& table) {
  std::string out;
  for (const auto& [name, path] : table) out += (out.empty() ? "" : ", ") + name;
  return out;
}
}  // namespace

Status RunPrintPath(const std::vector<std::string>& args, std::ostream& out) {
  const auto table = PrintablePaths();
  if (args.size() != 1) return Fail(Error(fmt::format("usage: tovra print-path <name>   (names: {})", Names(table))));
  auto it = table.find(args[0]);
  if (it == table.end()) {
    return Fail(Error(fmt::format("unknown path {} (names: {})", textfmt::QuoteText(args[0]), Names(table))));
  }
  if (it->second.empty()) {
    return Fail(Error(fmt::format("{} resolved to an empty path on {}", it->first, platform::build().os)));
  }
  out << it->second << "\n";
  return {};
}

int RunPrintPathCommand(const std::vector<std::string>& args, Streams& io) {
  if (auto st = RunPrintPath(args, io.out); !st) {
    io.err << "tovra print-path: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

int RunClean(const std::vector<std::string>&, Streams& io) {
  // The privilege test of this build (platform::build().clean_command is
  // off) never passes, so the sweeper's macOS tools are never started.
  io.err << "tovra clean: requires root. Run: sudo tovra clean\n";
  return 1;
}

}  // namespace tovra::cmd
