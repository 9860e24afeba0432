#include "cmd/tovra/kernel_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/safewrite/safewrite.h"

namespace tovra::cmd {

Status WriteKernelKillFile(const std::string& path) {
  // Each missing folder on the way is made with the mode the extension's
  // folder watch expects; the process umask does not narrow it.
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string dir = paths::Dir(path); ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;) {
    missing.push_back(dir);
    const std::string up = paths::Dir(dir);
    if (up == dir) break;
    dir = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Wrap(Error::FromErrno(errno, "mkdir " + *it), "kernel kill switch: mkdir"));
    }
    ::chmod(it->c_str(), 0755);
  }
  if (auto w = safewrite::WriteFileNoFollow(path, kKernelKillMarker, 0600); !w) return w;
  return {};
}

Status RemoveKernelKillFile(const std::string& path) {
  auto r = safewrite::RemoveFileNoFollow(path);
  if (r || IsNotExist(r.error())) return {};
  return Fail(Wrap(r.error(), "kernel kill switch: remove"));
}

bool KernelKillFilePresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int RunKernelCmd(const std::vector<std::string>& args, Streams& io, const std::string& kill_path) {
  const std::string word = args.empty() ? "" : args[0];
  std::ostream& out = io.out;
  if (word == "off") {
    if (auto st = WriteKernelKillFile(kill_path); !st) {
      out << fmt::format("could not set the kernel kill switch: {}\n", st.error().Text())
          << "  (this usually needs root: try `sudo tovra kernel off`)\n";
      return 1;
    }
    out << "Kernel AUTH enforcement DISABLED.\n"
        << fmt::format("  {} now exists. The daemon reads it before every policy push and\n", kill_path)
        << "  pushes the empty rule set instead, so the extension falls back to the\n"
        << "  NOTIFY-only behaviour it had before \u2014 no reinstall, no re-approval.\n"
        << "  The extension also watches the directory of this file itself, so it de-arms\n"
        << "  within one heartbeat (10s worst case) even if the daemon is WEDGED OR DEAD.\n"
        << "  NOT DEMONSTRATED LIVE: neither layer has been exercised on a real machine;\n"
        << "  confirm with `tovra status` that the extension reports armed:false.\n"
        << "  THE AGENT hook IS UNTOUCHED: it is a separate enforcement point with its own\n"
        << "  gate, and this command does not turn policy off.\n"
        << "  Re-arm with `tovra kernel on`.\n";
    return 0;
  }
  if (word == "on") {
    if (auto st = RemoveKernelKillFile(kill_path); !st) {
      out << fmt::format("could not clear the kernel kill switch: {}\n", st.error().Text())
          << "  (this usually needs root: try `sudo tovra kernel on`)\n";
      return 1;
    }
    out << fmt::format("Kernel kill switch cleared ({} removed).\n", kill_path)
        << "  This REMOVES one veto; it does not arm anything by itself. The lane arms only\n"
        << "  when TOVRA_KERNEL_ENFORCE=1 AND the pack is signed, enforcing and unexpired AND\n"
        << "  the tenant flag is on AND at least one rule actually lowered.\n"
        << "  Run `tovra status` to see which of those is still false.\n";
    return 0;
  }
  if (word == "status") {
    if (KernelKillFilePresent(kill_path)) {
      out << fmt::format("Kernel AUTH enforcement: KILL SWITCH SET ({} exists)\n", kill_path)
          << "  Clear it with `tovra kernel on`.\n";
    } else {
      out << fmt::format("Kernel AUTH kill switch: not present ({})\n", kill_path)
          << "  This says only that the switch is not set. Run `tovra status` for whether\n"
          << "  the lane is actually armed and what it covers.\n";
    }
    return 0;
  }
  out << "usage: tovra kernel <off|on|status>\n"
      << fmt::format("  off     disable kernel AUTH enforcement (writes {})\n", kill_path)
      << "  on      clear the kill switch\n"
      << "  status  report whether the kill switch is set\n";
  return word.empty() ? 0 : 2;
}

}  // namespace tovra::cmd
