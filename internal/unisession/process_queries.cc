#include "internal/unisession/process_queries.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/platform/build.h"
#include "internal/platform/process_scope.h"
#include "internal/procscan/process_facts.h"
#include "internal/procstate/alive.h"

namespace tovra::unisession {
namespace {

class Platform final : public Inspector {
 public:
  bool Alive(std::int64_t pid) override { return procstate::Alive(pid); }

  std::optional<CommandLine> ReadCommandLine(std::int64_t pid) override {
    std::optional<procscan::ProcessCommand> cmd = procscan::ReadProcessCommand(pid);
    if (!cmd) return std::nullopt;
    return CommandLine{std::move(cmd->exe), std::move(cmd->argv)};
  }

  std::optional<std::uint64_t> Identity(std::int64_t pid) override {
    auto id = procscan::ProcessIdentity(pid);
    if (!id || *id == 0) return std::nullopt;
    return *id;
  }

  std::int64_t ParentPID(std::int64_t pid) override { return procscan::ProcessParentPID(pid); }

  std::optional<std::int64_t> StartUnixMicro(std::int64_t pid) override {
    auto t = procscan::ProcessStartTime(pid);
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
  }

  std::optional<std::uint32_t> UID(std::int64_t pid) override { return procscan::ProcessUID(pid); }

  std::string WorkingDir(std::int64_t pid, std::chrono::nanoseconds) override {
    auto wd = procscan::WorkingDir(pid);
    return wd ? *wd : std::string();
  }

  std::optional<std::uint32_t> FileOwner(int fd) override {
    if (!platform::build().file_owner) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
  }

  std::optional<std::uint32_t> PathOwner(std::string_view path) override {
    if (!platform::build().file_owner) return std::nullopt;
    struct stat st;
    if (::lstat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
  }

  std::optional<std::int64_t> Creator(std::int64_t pid) override {
    if (pid <= 0 || pid > INT32_MAX || !platform::InProcessScope(static_cast<int>(pid))) return std::nullopt;
    return procscan::VerifiedCreator(pid, procscan::PlatformCreatorFacts);
  }
};

}  // namespace

Inspector& PlatformInspector() {
  static Platform* const p = new Platform();
  return *p;
}

}  // namespace tovra::unisession
