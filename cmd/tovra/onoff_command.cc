#include "cmd/tovra/onoff_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/safewrite/safewrite.h"

namespace tovra::cmd {

namespace {

OnOffEnv BuildEnv() {
  OnOffEnv env;
  env.allowed = platform::build().on_off_commands && ::geteuid() == 0;
  env.control_dir = paths::ConfigDir();
  // The superuser path runs only on the endpoint-extension build, which has
  // no process runner here; env.allowed is false on this build.
  return env;
}

std::string ExitText(const Result<int>& r) {
  if (!r) return r.error().Text();
  return fmt::format("exit status {}", *r);
}

}  // namespace

Status WriteControlFile(const std::string& dir, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir, ec.message())));
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/" + std::string(kControlFileName);
  if (Status st = safewrite::WriteFileAtomicSync(path, content, 0644); !st) {
    return Fail(Wrap(st.error(), fmt::format("write {}", path)));
  }
  return {};
}

int RunOffWith(const OnOffEnv& env, Streams& io) {
  if (!env.allowed || env.runner == nullptr) {
    io.err << "error: 'tovra off' must be run as root.\n  sudo tovra off\n";
    return 1;
  }
  if (Status st = WriteControlFile(env.control_dir, R"({"action":"disable"})"); !st) {
    io.err << "error: failed to write control file: " << st.error().Text() << "\n";
    return 1;
  }
  io.out << "NE proxy disabled.\n";
  const Result<int> r = env.runner->Run("pkill", {"-x", std::string(kESProcessName)});
  if (r && *r == 0) {
    io.out << "ES extension killed.\n";
  } else if (r && *r == 1) {
    io.out << "ES extension not running.\nRun 'sudo tovra on' to re-enable.\n";
    return 0;
  } else {
    io.err << "warning: pkill ES failed: " << ExitText(r) << "\n";
  }
  io.out << "Run 'sudo tovra on' to re-enable.\n";
  return 0;
}

int RunOnWith(const OnOffEnv& env, Streams& io) {
  if (!env.allowed || env.runner == nullptr) {
    io.err << "error: 'tovra on' must be run as root.\n  sudo tovra on\n";
    return 1;
  }
  if (Status st = WriteControlFile(env.control_dir, R"({"action":"enable"})"); !st) {
    io.err << "error: failed to write control file: " << st.error().Text() << "\n";
    return 1;
  }
  io.out << "NE proxy enabled.\n";
  if (!env.runner->Exists(std::string(kAgentApp))) return 0;
  const Result<int> r = env.runner->Run("open", {"-a", std::string(kAgentApp)});
  if (!r || *r != 0) {
    io.err << "warning: failed to relaunch TovraAgent: " << ExitText(r) << "\n";
    return 0;
  }
  io.out << "TovraAgent relaunched (re-activating ES extension).\n";
  return 0;
}

int RunOn(const std::vector<std::string>&, Streams& io) { return RunOnWith(BuildEnv(), io); }
int RunOff(const std::vector<std::string>&, Streams& io) { return RunOffWith(BuildEnv(), io); }

}  // namespace tovra::cmd
