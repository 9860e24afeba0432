// Test support: loading a configuration text with a fake environment and
// fake managed preferences, never the process's own.
#pragma once

#include <map>
#include <string>

#include "internal/cloud/daemon_config.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud::testing {

struct Sources {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> prefs;
  std::map<std::string, std::string> pref_errors;  // key -> error text
};

inline LoadOptions OptionsFor(const Sources& s) {
  LoadOptions o;
  o.env = [env = s.env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.managed_pref = [prefs = s.prefs, errs = s.pref_errors](std::string_view key) -> Result<std::string> {
    if (auto e = errs.find(std::string(key)); e != errs.end()) return Fail(Error(e->second));
    auto it = prefs.find(std::string(key));
    if (it == prefs.end()) return Fail(Error(kErrManagedPrefAbsent));
    return it->second;
  };
  return o;
}

// Writes text as config.yaml in the temp folder and loads it.
inline Result<DaemonConfig> LoadText(const testutil::TempEnv& env, const std::string& text,
                                     const Sources& sources = {}) {
  const auto path = env.Path("config/config.yaml");
  testutil::WriteFile(path, text);
  return LoadDaemonConfig(path.string(), OptionsFor(sources));
}

}  // namespace tovra::cloud::testing
