// The three roots of the scope catalogue and of file telemetry: the working
// root, the home folder and the temporary folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace tovra::daemon {

// The home that stands for "nobody is logged in": a zero byte then
// "no-user-home" (13 bytes), so it can never name a real folder.
inline constexpr std::string_view kNoUserHome{"\0no-user-home", 13};

using PathSource = std::function<Result<std::string>()>;

struct ScopeRootSources {
  PathSource console_home;  // the console user's home
  PathSource process_home;  // the process's own home
  PathSource working_dir;
  PathSource temp_dir;
};

struct ScopeRoots {
  std::string working_root;
  std::string home;
  std::string temp_dir;
};

// Whether a home can key sensitivity floors: not empty, not the no-home
// marker, not /var/root or below it.
bool UsableHome(std::string_view home);

// The console home when usable, else the process home when usable, else the
// no-home marker (with a warning). The working root is the home when usable,
// else the working folder.
ScopeRoots ResolveScopeCatalogRoots(const ScopeRootSources& src);

// The sources of this process: the console-user home function installed for
// the process (none yet: the control-plane package supplies it), $HOME, the
// working folder and the temporary folder.
ScopeRootSources DefaultScopeRootSources();

}  // namespace tovra::daemon
