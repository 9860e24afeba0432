#include "cmd/tovra/entry.h"

#include <array>
#include <ostream>
#include <string_view>

#include "cmd/tovra/admin_command.h"
#include "cmd/tovra/approvals_startup.h"
#include "cmd/tovra/daemon_command.h"
#include "cmd/tovra/dev_command.h"
#include "cmd/tovra/diag_command.h"
#include "cmd/tovra/doctor_command.h"
#include "cmd/tovra/init_container.h"
#include "cmd/tovra/kernel_command.h"
#include "cmd/tovra/onoff_command.h"
#include "cmd/tovra/print_path_command.h"
#include "cmd/tovra/status_command.h"
#include "cmd/tovra/version.h"
#include "internal/hookprobe/probe.h"
#include "internal/onboard/command.h"
#include "internal/onboard/coverage_command.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/quote.h"

namespace tovra::cmd {
namespace {

using Args = std::vector<std::string>;

// How a command's outcome becomes the exit code is the handler's business: each
// returns the code the process ends with.
using Handler = int (*)(const Args& args, Streams& io);

struct Command {
  std::string_view word;
  Handler handler;
};

// Commands whose subsystem is not part of this build yet. Each says so on one
// line and fails, so a script can never mistake it for success.
int NotAvailable(std::string_view word, Streams& io) {
  io.err << "tovra: the " << word << " command is not available in this build yet\n";
  return 1;
}

#define TOVRA_LATER(word) [](const Args&, Streams& io) { return NotAvailable(word, io); }

int RunEnv(const Args&, Streams& io) {
  io.out << "The 'env' command is deprecated.\n"
         << "Traffic routing needs no shell wrappers: the network extension routes it on macOS,\n"
         << "the system proxy on Windows and Linux. Run 'tovra status' to verify.\n";
  return 0;
}

int RunVersion(const Args&, Streams& io) {
  io.out << kVersion << "\n";
  return 0;
}

const std::array kCommands = {
    Command{"on", RunOn},
    Command{"off", RunOff},
    Command{"dev", RunDev},
    Command{"env", RunEnv},
    Command{"diag", [](const Args& args, Streams& io) { return RunDiag(args, io); }},
    Command{"probe", [](const Args& args, Streams& io) { return hookprobe::RunProbe(args, io.err); }},
    Command{"setup", TOVRA_LATER("setup")},
    Command{"watch", TOVRA_LATER("watch")},
    Command{"audit", TOVRA_LATER("audit")},
    Command{"clean", RunClean},
    Command{"kernel", [](const Args& args, Streams& io) { return RunKernelCmd(args, io, paths::KernelKillFile()); }},
    Command{"policy", TOVRA_LATER("policy")},
    Command{"replay", TOVRA_LATER("replay")},
    Command{"status", [](const Args& args, Streams& io) { return RunStatus(args, io); }},
    Command{"tenant", TOVRA_LATER("tenant")},
    Command{"tokens", TOVRA_LATER("tokens")},
    Command{"daemon", RunDaemon},
    Command{"doctor", RunDoctorCommand},
    Command{"exempt", TOVRA_LATER("exempt")},
    Command{"attest", TOVRA_LATER("attest")},
    Command{"config", [](const Args& args, Streams& io) { return RunAdminCommand("config", args, io); }},
    Command{"onboard", [](const Args& args, Streams& io) { return onboard::RunOnboard(args, io.out, io.err); }},
    Command{"coverage", [](const Args& args, Streams& io) { return onboard::RunCoverage(args, io.out, io.err); }},
    Command{"version", RunVersion},
    Command{"--version", RunVersion},
    Command{"uninstall", TOVRA_LATER("uninstall")},
    Command{"print-path", RunPrintPathCommand},
    Command{"init-container", RunInitContainer},
    Command{"msi-trust-ca", TOVRA_LATER("msi-trust-ca")},
    Command{"msi-set-proxy", TOVRA_LATER("msi-set-proxy")},
    Command{"msi-untrust-ca", TOVRA_LATER("msi-untrust-ca")},
    Command{"msi-clear-proxy", TOVRA_LATER("msi-clear-proxy")},
    Command{"msi-secure-data", TOVRA_LATER("msi-secure-data")},
    Command{"msi-write-config", TOVRA_LATER("msi-write-config")},
    Command{"msi-register-hooks", TOVRA_LATER("msi-register-hooks")},
    Command{"msi-unregister-hooks", TOVRA_LATER("msi-unregister-hooks")},
};

#undef TOVRA_LATER

struct UsageLine {
  std::string_view word;
  std::string_view text;
};

constexpr std::array kUsage = {
    UsageLine{"daemon", "runs as the system daemon, production mode"},
    UsageLine{"watch", "runs in the foreground, development mode"},
    UsageLine{"setup", "installs and configures the product"},
    UsageLine{"onboard", "configures the installed AI agents (Claude, Codex, Gemini, Cursor) to send telemetry"},
    UsageLine{"coverage",
              "reports which installed agents are really wired; exit 1 when unguarded, 2 when inconclusive or "
              "the daemon is down, 3 when installed agents have no probe; --json"},
    UsageLine{"probe", "measures an agent harness's honoured hook timeout by running it (probe hook-timeout)"},
    UsageLine{"attest", "signed posture bundle for an auditor (attest, verify FILE, coverage)"},
    UsageLine{"audit", "verifies the local audit log's signatures and hash chain (audit verify; exit 2 if broken)"},
    UsageLine{"replay",
              "evaluates a candidate policy against recorded history (--rule or --policy, --fail-on-hit); --score "
              "re-scores it with the argument-side risk lane"},
    UsageLine{"exempt", "requests or inspects a repo-scoped policy exemption (request, list, status, floor)"},
    UsageLine{"tokens", "mints, lists or revokes org API tokens (create, list, revoke; needs an admin credential)"},
    UsageLine{"uninstall", "removes the product from the machine"},
    UsageLine{"status", "shows agent status"},
    UsageLine{"policy",
              "explain --command with a command and an optional --pack file: how the hook parses a command and "
              "which rules match; show: the active pack and the command-words tally"},
    UsageLine{"off", "disables the network-extension proxy (panic button, needs root)"},
    UsageLine{"on", "re-enables the network-extension proxy (needs root)"},
    UsageLine{"diag", "dumps the full diagnostic report as JSON"},
    UsageLine{"doctor", "system-extension health check (exit 0, 1 or 2; --json, --verbose)"},
    UsageLine{"clean", "recovers from stale network extensions"},
    UsageLine{"dev", "developer workflow commands"},
    UsageLine{"config", "root-only switches: get or set agentident.track_root or execwarden.auth, on or off"},
    UsageLine{"tenant", "tenant pin: show which org this host is pinned to, and from where"},
    UsageLine{"version", "prints the version"},
};

const Command* Lookup(std::string_view word) {
  if (word.size() < 2 || word.size() > 20) return nullptr;
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

void PrintUsage(std::ostream& err) {
  err << "Usage: tovra <command> [flags]\n\nCommands:\n";
  for (const UsageLine& u : kUsage) {
    std::string word(u.word);
    word.resize(12, ' ');
    err << "  " << word << u.text << "\n";
  }
  err << "\nTraffic routing:\n"
      << "  AI traffic goes through the system proxy (the PAC file, configured automatically).\n"
      << "  Everything else goes direct, without a proxy.\n\n";
}

int Main(const std::vector<std::string>& args, Streams& io) {
  // The approvals command is taken before anything else runs.
  if (auto code = RunApprovalsAtStartup(args, io)) return *code;

  ApplyNameConstraintGrant(io);

  if (args.empty()) {
    PrintUsage(io.err);
    return 0;
  }
  const std::string& word = args[0];
  const Command* c = Lookup(word);
  if (c == nullptr) {
    io.err << "tovra: unknown command " << textfmt::QuoteText(word) << "\n\n";
    PrintUsage(io.err);
    return 1;
  }
  Args rest(args.begin() + 1, args.end());
  return c->handler(rest, io);
}

}  // namespace tovra::cmd
