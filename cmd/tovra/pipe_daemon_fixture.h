// Test support for the onboarding end-to-end tests: the built daemon in
// local mode on the hook pipe's stand-in in the temporary machine folder,
// where the hook programs that onboarding wires reach it. Test code only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd::testing {

struct PipeDaemon {
  pid_t pid = -1;  // -1 when it could not be started
  std::filesystem::path log, err, spool;
};

// Sets env for a local-mode daemon (log in logs/tovra.log, the unevaluated
// spool in spool) on the hook pipe's stand-in, which both sides then use,
// and starts the built daemon on free ports.
inline PipeDaemon StartPipeDaemon(testutil::TempEnv& env) {
  PipeDaemon d;
  d.log = env.Path("logs/tovra.log");
  d.err = env.Path("daemon.err");
  d.spool = env.Path("spool");
  env.SetEnv("TOVRA_LOCAL_MODE", "1");
  env.SetEnv("TOVRA_LOG_FILE", d.log.string());
  env.UnsetEnv("TOVRA_HOOK_SOCKET");
  env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", d.spool.string());
  env.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  env.UnsetEnv("NOTIFY_SOCKET");
  testutil::WriteFile(env.Path("config.yaml"), "log_level: info\n");
  d.pid = testutil::SpawnWithOutput(TOVRA_BINARY,
                                    testutil::WithFreeDaemonPorts({"daemon", "--config", env.Path("config.yaml").string()}),
                                    env.Path("daemon.out"), d.err);
  return d;
}

// The non-empty rows files the hook programs left in the spool.
inline std::vector<std::string> SpooledFiles(const std::filesystem::path& spool) {
  std::vector<std::string> spooled;
  if (std::filesystem::exists(spool)) {
    for (const auto& e : std::filesystem::directory_iterator(spool)) {
      if (e.path().extension() == ".jsonl" && std::filesystem::file_size(e.path()) > 0) spooled.push_back(e.path());
    }
  }
  return spooled;
}

}  // namespace tovra::cmd::testing
