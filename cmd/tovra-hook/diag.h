// The deferred diagnostics buffer: remarks of the Claude Code path (policy
// warnings, send errors behind a deny, hold checks) kept until the agent's
// answer has been written, then printed as "tovra-hook: " lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tovra-hook/hook_io.h"

namespace tovra::hook {

class DiagBuffer {
 public:
  // Adds one line; a line over 8192 bytes is cut on a character boundary and
  // ends with "…(truncated)". Safe from any thread.
  void Add(std::string line);
  template <class... Args>
  void Addf(fmt::format_string<Args...> f, Args&&... args) {
    Add(fmt::format(f, std::forward<Args>(args)...));
  }
  // Takes every line and empties the buffer.
  std::vector<std::string> Take();
  // Takes every line and writes each as "tovra-hook: <line>\n" to standard
  // error, cleaned with SanitizeUntrusted (limit 2048). Writing happens
  // outside the lock.
  void Flush(Io& io);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tovra::hook
