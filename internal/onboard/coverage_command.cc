#include "internal/onboard/coverage_command.h"

#include <optional>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "internal/onboard/coverage.h"
#include "internal/onboard/command_flags.h"
#include "internal/onboard/coverage_report.h"
#include "internal/onboard/home.h"
#include "internal/paths/paths.h"

namespace tovra::onboard {
namespace {

struct Flags {
  bool json = false;
  std::string data_dir;
  bool help = false;
};

void PrintUsage(std::ostream& err, std::string_view data_dir) {
  err << "usage: tovra coverage [--json] [--data-dir DIR]\n"
         "  Inspects the CONSOLE USER's agent configs — the owner of /dev/console, else\n"
         "  SUDO_USER, else the invoking user — never $HOME. Setting HOME changes nothing;\n"
         "  the directory inspected is printed in the header and in --json \"home\".\n"
         "  To inspect another user's home run it as that user (sudo -u <user> tovra coverage).\n"
         "  exit 0  every probed agent is wired and nothing installed lacks a probe\n"
         "  exit 1  an installed agent is UNGUARDED (fix: sudo tovra onboard)\n"
         "  exit 2  INCONCLUSIVE: no console user, or the daemon is not running\n"
         "  exit 3  an installed agent is UNCOVERED: this release has no coverage probe for it\n"
         "  A non-zero exit prints its reason on stderr (the --json object stays on stdout).\n";
  err << fmt::format(
      "  -data-dir string\n        daemon data directory, where the MCP inventory summary is read from (default "
      "\"{}\")\n"
      "  -json\n        emit machine-readable JSON\n",
      data_dir);
}

// The flag rules of the other commands: "-name" or "--name", "=value" or
// the next argument for a text flag; parsing stops at the first non-flag.
Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string default_data_dir) {
  Flags f;
  f.data_dir = std::move(default_data_dir);
  CommandFlags flags(args);
  for (;;) {
    auto name = flags.Next();
    if (!name) return Fail(name.error());
    if (!*name) break;
    if (**name == "h" || **name == "help") {
      f.help = true;
      return f;
    }
    if (**name == "json") {
      auto b = flags.Bool();
      if (!b) return Fail(b.error());
      f.json = *b;
    } else if (**name == "data-dir") {
      auto t = flags.Text();
      if (!t) return Fail(t.error());
      f.data_dir = std::move(*t);
    } else {
      return Fail(flags.Undefined());
    }
  }
  return f;
}

}  // namespace

int RunCoverage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const CoverageProbes& probes) {
  const std::string default_data_dir = paths::SystemDataDir();
  auto flags = ParseFlags(args, default_data_dir);
  if (!flags) {
    err << flags.error().Text() << "\n";
    PrintUsage(err, default_data_dir);
    return 2;
  }
  if (flags->help) {
    PrintUsage(err, default_data_dir);
    return 0;
  }
  auto home = ConsoleUserHome();
  if (!home) {
    if (flags->json) {
      PrintCoverageInconclusive(out, home.error());
    } else {
      PrintCoverageInconclusiveText(out, home.error());
    }
    return 2;
  }
  CoverageReportInput in;
  in.home = *home;
  in.hook_program = paths::TovraHookBinary();
  in.results = CoverageResults(in.home, in.hook_program);
  CoverageTally tally = TallyCoverage(in.results);
  in.present = tally.present;
  in.guarded = tally.guarded;
  in.unguarded = std::move(tally.unguarded);
  in.daemon_running =
      probes.daemon_reachable ? probes.daemon_reachable(kCoverageDaemonPort) : CoverageDaemonReachable(kCoverageDaemonPort);
  in.now = probes.now ? probes.now() : std::chrono::system_clock::now();
  in.extras = CoverageExtrasFor(in.home, tally.entries, flags->data_dir, in.now);
  if (flags->json) {
    PrintCoverageJSON(out, in);
  } else {
    PrintCoverageReport(out, in);
  }
  out.flush();
  const int code = CoverageExitCodeFull(in.daemon_running, in.unguarded.size(), in.extras.uncovered.size());
  if (code != 0) {
    err << CoverageExitReason(code, in.home, in.unguarded.size(), in.extras.uncovered.size(), in.daemon_running)
        << "\n";
  }
  return code;
}

}  // namespace tovra::onboard
