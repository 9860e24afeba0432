// Agent identification's process model and its first rules: the role of a
// process (where a human sits: terminals, remote logins, multiplexers, app
// mains, login shells) and the agent root behind a process that talked to a
// model host, the topmost ancestor still below the first boundary process.
// Pure functions over a process source.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::agentident {

using SessionState = std::uint8_t;

struct Proc {
  std::int64_t PID = 0;
  std::int64_t PPID = 0;  // 0 when unknown
  std::int64_t StartUs = 0;
  std::string Exe;
  std::vector<std::string> Args;
  std::string TeamID;
  std::string SigningID;
  bool IsPlatformBinary = false;
  SessionState Session = 0;

  // The last path element of Exe, else of the first argument, else "".
  std::string Base() const;
};

struct TreeKey {
  std::int64_t RootPID = 0;
  std::int64_t RootStartUs = 0;
  bool IsZero() const { return RootPID == 0 && RootStartUs == 0; }
  bool operator==(const TreeKey&) const = default;
};

class ProcSource {
 public:
  virtual ~ProcSource() = default;
  virtual std::vector<Proc> Children(std::int64_t pid) const = 0;
  virtual std::optional<Proc> Lookup(std::int64_t pid) const = 0;
};

// A source that can answer a process's start cheaply (preferred for
// liveness checks).
class StartTimer {
 public:
  virtual ~StartTimer() = default;
  virtual std::optional<std::int64_t> StartUs(std::int64_t pid) const = 0;
};

struct CodeID {
  std::string TeamID;
  std::string SigningID;
  bool Platform = false;
  std::uint32_t PIDVersion = 0;
};
using CodeIdentity = std::function<std::optional<CodeID>(std::int64_t pid, std::int64_t start_us)>;

// The daemon's source, over the process facts (within the process scope):
// parent, start, executable, arguments and children; Session is 1 for a
// process that leads its session on a controlling terminal. Pid 1 is the
// fixed record of the boot process. Identity, when set, fills the
// code-signing fields (this build reads every executable as unsigned).
class LiveSource final : public ProcSource, public StartTimer {
 public:
  CodeIdentity Identity;
  std::vector<Proc> Children(std::int64_t pid) const override;
  std::optional<Proc> Lookup(std::int64_t pid) const override;
  std::optional<std::int64_t> StartUs(std::int64_t pid) const override;
};

class Role {
 public:
  Role() = default;
  explicit Role(std::string_view v) : v_(v) {}
  const std::string& str() const { return v_; }
  bool operator==(const Role& o) const = default;
  bool operator==(std::string_view o) const { return v_ == o; }

  bool IsBoundary() const;
  bool IsBoundaryClassTalker() const;
  bool HostsHumanShells() const;

 private:
  std::string v_ = "ordinary";
};

bool IsBareShell(const Proc& p);
bool IsLoginOrInteractiveShell(const Proc& p);
bool IsShellPrompt(const Proc& p);
bool AppBundleMain(std::string_view exe);
std::string ElectronFlag(const std::vector<std::string>& args, std::string_view name);
bool IsPluginHelper(std::string_view exe);

Role ClassifyRole(const std::vector<Proc>& children, const Proc& p);
Role RoleIn(const ProcSource& src, const Proc& p);

struct RootResolution {
  Proc Talker;
  Proc Root;
  Role RootRole;
  bool BoundaryTalker = false;
  std::vector<std::int64_t> Chain;  // talker first, root last
};
std::optional<RootResolution> ResolveRoot(const ProcSource& src, std::int64_t pid);

}  // namespace tovra::agentident
