// Program-word resolution: for each program a shell command types, the
// executable a launcher would start, followed through its links, reported
// where the real executable's name differs from the typed one. The lookups
// touch the file system, so the whole resolution runs under a time budget.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::progres {

inline constexpr std::size_t kMaxProgramWords = 32;
inline constexpr std::chrono::milliseconds kDefaultTimeBudget{20};

struct Options {
  std::string cwd;    // the command's working directory
  bool fold = false;  // compare names case-insensitively, without ".exe"
  // Time for the whole resolution; kDefaultTimeBudget when not above 0.
  std::chrono::nanoseconds time_budget{0};
  // The executable a launcher would start for a name or path; default: an
  // executable regular file, a name searched on this process's PATH.
  std::function<std::optional<std::string>(std::string_view)> find_program;
  // The path with every link resolved; default realpath(3).
  std::function<std::optional<std::string>(std::string_view)> real_path;
  // The clock; default the monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  Options WithDefaults() const;
};

struct Resolution {
  std::vector<hookwire::ResolvedProgram> programs;
  // Stopped early: more than 32 program words, or the budget ran out.
  bool truncated = false;
};

// One entry per program word (aligned in order with the command word whose
// program it is) whose real executable has another name. No lookup for a
// word whose command sets PATH; a relative path after a cd and a bare name
// after a PATH change are not resolved. Never fails: a lookup that fails
// gives no entry.
Resolution Resolve(std::string_view command, std::span<const hookwire::CommandWord> words, const Options& options);

// The default lookup: a name with "/" is tested as a file; a bare name is
// searched in the absolute entries of PATH. Exposed for tests.
std::optional<std::string> FindOnPath(std::string_view name, std::string_view path_list);

}  // namespace tovra::progres
