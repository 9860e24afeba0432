// Every process and file fact the tracker asks for goes through one
// Inspector, so that tests drive each path with a fake. The platform
// inspector answers as this build's platform table says, through the point
// queries of procscan (and so within the process scope seam); liveness and
// the verified creator are always read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::unisession {

struct CommandLine {
  std::string exe;
  std::vector<std::string> argv;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual bool Alive(std::int64_t pid) = 0;
  // None when unreadable.
  virtual std::optional<CommandLine> ReadCommandLine(std::int64_t pid) = 0;
  // A kernel identity of the process; none (never 0) when unreadable.
  virtual std::optional<std::uint64_t> Identity(std::int64_t pid) = 0;
  // 0 when unknown.
  virtual std::int64_t ParentPID(std::int64_t pid) = 0;
  virtual std::optional<std::int64_t> StartUnixMicro(std::int64_t pid) = 0;
  virtual std::optional<std::uint32_t> UID(std::int64_t pid) = 0;
  // Empty when unknown or when budget ran out.
  virtual std::string WorkingDir(std::int64_t pid, std::chrono::nanoseconds budget) = 0;
  // The owner of an open file (by descriptor), or of the file at path.
  virtual std::optional<std::uint32_t> FileOwner(int fd) = 0;
  virtual std::optional<std::uint32_t> PathOwner(std::string_view path) = 0;
  // The pid that created pid when the kernel's record still names it (0 for
  // none); none when unverifiable.
  virtual std::optional<std::int64_t> Creator(std::int64_t pid) = 0;
};

// The stateless inspector of this build. Lives for the whole process.
Inspector& PlatformInspector();

}  // namespace tovra::unisession
