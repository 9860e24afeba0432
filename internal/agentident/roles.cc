#include "internal/agentident/roles.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <unordered_set>

#include "internal/platform/build.h"
#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/platform/process_stat.h"
#include "internal/procscan/process_facts.h"

namespace tovra::agentident {
namespace {

constexpr std::array<std::string_view, 8> kShells = {"sh", "bash", "zsh", "dash", "fish", "ksh", "tcsh", "csh"};
constexpr std::array<std::string_view, 8> kTerminalFragments = {
    "/Terminal.app/Contents/MacOS/Terminal", "/iTerm.app/Contents/MacOS/",     "/Warp.app/Contents/MacOS/",
    "/Alacritty.app/Contents/MacOS/",        "/kitty.app/Contents/MacOS/",     "/WezTerm.app/Contents/MacOS/",
    "/Ghostty.app/Contents/MacOS/",          "/Hyper.app/Contents/MacOS/",
};
constexpr int kMaxShellClimb = 8;
constexpr int kMaxRootClimb = 64;

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view TrimDash(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

bool IsShellName(std::string_view s) { return std::find(kShells.begin(), kShells.end(), s) != kShells.end(); }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

Role RoleInDepth(const ProcSource& src, int depth, const Proc& p) {
  Role role = ClassifyRole(src.Children(p.PID), p);
  if (!(role == "ordinary") || !IsShellPrompt(p) || depth >= kMaxShellClimb) return role;
  auto parent = src.Lookup(p.PPID);
  if (!parent || parent->PID == p.PID) return role;
  Role up = RoleInDepth(src, depth + 1, *parent);
  if (up.HostsHumanShells() || up == "login_shell") return Role("login_shell");
  return role;
}

}  // namespace

std::string Proc::Base() const {
  if (!Exe.empty()) return std::string(LastElement(Exe));
  if (!Args.empty() && !Args[0].empty()) return std::string(LastElement(Args[0]));
  return "";
}

std::vector<Proc> LiveSource::Children(std::int64_t pid) const {
  std::vector<Proc> out;
  if (!platform::build().process_parent_pid || pid <= 0 || pid > INT_MAX) return out;
  // The scope pid's children are in scope; it is not itself.
  const std::optional<int> scope = platform::ProcessScopePID();
  if (!(scope && *scope == pid) && !platform::InProcessScope(static_cast<int>(pid))) return out;
  for (int c : platform::ProcessChildren(static_cast<int>(pid))) {
    if (std::optional<Proc> p = Lookup(c)) out.push_back(std::move(*p));
  }
  return out;
}

std::optional<Proc> LiveSource::Lookup(std::int64_t pid) const {
  if (pid <= 0) return std::nullopt;
  if (pid == 1) {
    Proc p;
    p.PID = 1;
    p.Exe = "/sbin/launchd";
    return p;
  }
  // The start comes through the process facts, which answer only for a
  // process in the scope; the rest of the record follows it.
  const std::optional<std::int64_t> start = StartUs(pid);
  if (!start || !platform::build().process_parent_pid) return std::nullopt;
  auto st = platform::ReadProcessStat(static_cast<int>(pid));
  if (!st) return std::nullopt;
  Proc p;
  p.PID = pid;
  p.PPID = st->ppid;
  p.StartUs = *start;
  if (std::optional<procscan::ProcessCommand> cmd = procscan::ReadProcessCommand(pid)) {
    p.Exe = std::move(cmd->exe);
    p.Args = std::move(cmd->argv);
  }
  // The shell a terminal or a remote login starts leads its session on its
  // controlling terminal: the human boundary.
  p.Session = st->sid == pid && st->tty_nr != 0 ? 1 : 0;
  if (Identity) {
    if (std::optional<CodeID> id = Identity(pid, *start)) {
      p.TeamID = id->TeamID;
      p.SigningID = id->SigningID;
      p.IsPlatformBinary = id->Platform;
    }
  }
  return p;
}

std::optional<std::int64_t> LiveSource::StartUs(std::int64_t pid) const {
  if (pid <= 0) return std::nullopt;
  if (pid == 1) return 0;
  auto t = procscan::ProcessStartTime(pid);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
}

bool Role::IsBoundary() const {
  static const std::unordered_set<std::string_view> k = {"launchd",  "sshd",        "terminal",     "multiplexer",
                                                         "app_main", "electron_pty_host", "login_shell", "app_launcher"};
  return k.contains(v_);
}

bool Role::IsBoundaryClassTalker() const {
  static const std::unordered_set<std::string_view> k = {"sshd", "terminal", "multiplexer", "app_main",
                                                         "electron_pty_host"};
  return k.contains(v_);
}

bool Role::HostsHumanShells() const {
  static const std::unordered_set<std::string_view> k = {"launchd",  "sshd", "terminal", "multiplexer",
                                                         "app_main", "electron_pty_host"};
  return k.contains(v_);
}

bool IsBareShell(const Proc& p) { return p.Args.size() <= 1 && IsShellName(TrimDash(p.Base())); }

bool IsLoginOrInteractiveShell(const Proc& p) {
  if (!IsShellName(TrimDash(p.Base()))) {
    if (p.Args.empty() || !IsShellName(TrimDash(LastElement(p.Args[0])))) return false;
  }
  if (p.Args.empty()) return false;
  bool yes = !p.Args[0].empty() && p.Args[0].front() == '-';
  if (p.Args.size() < 2) return yes;
  for (std::size_t i = 1; i < p.Args.size(); ++i) {
    const std::string_view a = p.Args[i];
    if (a == "--login" || a == "--interactive") {
      yes = true;
    } else if (a == "--" || a.size() < 2) {
      return false;
    } else if (a[0] == '-' && a[1] != '-') {
      if (Contains(a, "c")) return false;
      if (Contains(a, "l") || Contains(a, "i")) yes = true;
    } else if (a[0] != '-') {
      return false;
    }
  }
  return yes;
}

bool IsShellPrompt(const Proc& p) { return IsLoginOrInteractiveShell(p) || IsBareShell(p); }

bool AppBundleMain(std::string_view exe) {
  constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  const auto at = exe.find(kMarker);
  if (at == std::string_view::npos) return false;
  const auto before = exe.substr(0, at);
  if (Contains(before, ".app/")) return false;
  return exe.starts_with("/Applications/") || exe.starts_with("/System/Applications/") ||
         Contains(before, "/Applications/");
}

std::string ElectronFlag(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return "";
}

bool IsPluginHelper(std::string_view exe) { return Contains(exe, " Helper (Plugin).app/"); }

Role ClassifyRole(const std::vector<Proc>& children, const Proc& p) {
  if (p.PID == 1) return Role("launchd");
  if (IsShellPrompt(p)) return Role(p.Session == 1 ? "login_shell" : "ordinary");
  const std::string base(TrimDash(p.Base()));
  if (base == "sshd" || base == "sshd-session") return Role("sshd");
  if (base == "tmux" || base == "screen") return Role("multiplexer");
  if (base == "login") return Role("terminal");
  for (auto f : kTerminalFragments) {
    if (Contains(p.Exe, f)) return Role("terminal");
  }
  if (Contains(p.Exe, ".app/Contents/MacOS/iTermServer")) return Role("terminal");
  if (Contains(p.Exe, ".app/Contents/Helpers/disclaimer")) return Role("app_launcher");
  if (const auto type = ElectronFlag(p.Args, "type"); !type.empty()) {
    if (type == "renderer") return Role("electron_renderer");
    if (type == "gpu-process") return Role("electron_gpu");
    if (type == "utility") {
      const auto sub = ElectronFlag(p.Args, "utility-sub-type");
      if (sub == "node.mojom.NodeService") {
        return Role(IsPluginHelper(p.Exe) ? "electron_plugin_host" : "electron_pty_host");
      }
      if (sub == "network.mojom.NetworkService") return Role("electron_network_service");
    }
    return Role("electron_utility");
  }
  if (AppBundleMain(p.Exe) && (p.PPID == 0 || p.PPID == 1)) return Role("app_main");
  for (const auto& c : children) {
    if (IsShellPrompt(c) && c.Session == 1) return Role("electron_pty_host");
  }
  return Role("ordinary");
}

Role RoleIn(const ProcSource& src, const Proc& p) { return RoleInDepth(src, 0, p); }

std::optional<RootResolution> ResolveRoot(const ProcSource& src, std::int64_t pid) {
  auto talker = src.Lookup(pid);
  if (!talker) return std::nullopt;
  RootResolution r;
  r.Talker = *talker;
  Role role = RoleIn(src, *talker);
  if (role.IsBoundary()) {
    r.Root = *talker;
    r.RootRole = role;
    r.BoundaryTalker = true;
    r.Chain = {talker->PID};
    return r;
  }
  r.Root = *talker;
  r.RootRole = role;
  r.Chain = {talker->PID};
  std::unordered_set<std::int64_t> visited{talker->PID};
  for (int i = 0; i < kMaxRootClimb; ++i) {
    const auto ppid = r.Root.PPID;
    if (ppid <= 0 || visited.contains(ppid)) break;
    auto parent = src.Lookup(ppid);
    if (!parent) break;
    Role prole = RoleIn(src, *parent);
    if (prole.IsBoundary()) break;
    r.Root = *parent;
    r.RootRole = prole;
    visited.insert(parent->PID);
    r.Chain.push_back(parent->PID);
  }
  return r;
}

}  // namespace tovra::agentident
