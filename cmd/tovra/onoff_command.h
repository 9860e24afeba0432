// `tovra on` and `tovra off`: switch the network-extension proxy through its
// control file and stop or relaunch the endpoint-security extension. Both need
// the superuser and the endpoint-extension build; on this build they refuse
// before touching anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/errors/error.h"

namespace tovra::cmd {

// The two programs the superuser path runs, and the one file it examines.
class OnOffRunner {
 public:
  virtual ~OnOffRunner() = default;
  // Runs program with args to its end: its exit status, or the error that
  // kept it from running.
  virtual Result<int> Run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual bool Exists(const std::string& path) = 0;
};

struct OnOffEnv {
  // The endpoint-extension build and an effective user id of 0.
  bool allowed = false;
  // The folder of the control file "ne-control".
  std::string control_dir;
  OnOffRunner* runner = nullptr;
};

inline constexpr std::string_view kControlFileName = "ne-control";
inline constexpr std::string_view kESProcessName = "TovraEndpointExtension";
inline constexpr std::string_view kAgentApp = "/Applications/TovraAgent.app";

// The commands as the command table runs them (arguments are ignored).
int RunOn(const std::vector<std::string>& args, Streams& io);
int RunOff(const std::vector<std::string>& args, Streams& io);
// The same against a given environment.
int RunOnWith(const OnOffEnv& env, Streams& io);
int RunOffWith(const OnOffEnv& env, Streams& io);

// Writes content as dir/ne-control (mode 0644) through the atomic writer,
// creating dir (0755) first.
Status WriteControlFile(const std::string& dir, std::string_view content);

}  // namespace tovra::cmd
