// The prompt's view of the daemon's secret masker: one shell line in, the same
// line with its secrets replaced out, layout kept.
#pragma once

#include <string>
#include <string_view>

namespace tovra::promptsummary {

class Masker {
 public:
  virtual ~Masker() = default;
  // Never fails; safe for concurrent use.
  virtual std::string Command(std::string_view line) const = 0;
};

// The masker used when a caller gives none: the argument masker's
// structural rules only, without a content scanner. Lives for the program.
const Masker& DefaultMasker();

// m, or DefaultMasker() when m is null.
inline const Masker& OrDefault(const Masker* m) { return m ? *m : DefaultMasker(); }

}  // namespace tovra::promptsummary
