// The administrator-managed Codex configuration layer: a TOML file that only
// an administrator can write. A Codex hold needs its tovra-hook entry there
// with a timeout that leaves room for the hold. On this build the layer has
// no path and its ownership check refuses (the Windows answer), so every
// Codex hold is refused with "codex_entry_not_managed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::codexhooks {

struct ManagedStat {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
  bool regular = false;
  std::chrono::system_clock::time_point mtime{};
  std::int64_t size = 0;
};

struct ManagedEntry {
  std::string command;
  std::optional<double> timeout;
};

// The platform's ownership check: always refuses on this build.
Result<ManagedStat> OSManagedStat(const std::string& path);
// lstat-free stat of a path (for tests and a build that supplies a path).
Result<ManagedStat> PosixManagedStat(const std::string& path);
Result<std::string> ReadManagedFile(const std::string& path);

class ManagedSource {
 public:
  std::string path;
  std::function<Result<ManagedStat>(const std::string&)> stat = OSManagedStat;
  std::function<Result<std::string>(const std::string&)> read = ReadManagedFile;

  // "", "codex_entry_not_managed" or "codex_timeout_short".
  std::string Refusal(std::int64_t hold_budget_ms);

 private:
  std::optional<std::vector<ManagedEntry>> Parsed(const ManagedStat& st);
  std::mutex mu_;
  bool have_ = false;
  std::chrono::system_clock::time_point mtime_{};
  std::int64_t size_ = 0;
  std::vector<ManagedEntry> entries_;
  bool bad_ = false;
};

}  // namespace tovra::codexhooks
