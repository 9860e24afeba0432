// Verdicts that reach a waiting hook program too late (or not at all). The
// hook program waits 300 ms and then allows without the verdict.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hooklistener {

inline constexpr std::chrono::milliseconds kLateThreshold{300};

struct LateCounts {
  std::uint64_t awaited = 0;
  std::uint64_t late = 0;
};

// Per class "allow", "ask" and "deny": awaited verdicts and late ones.
class LateVerdicts {
 public:
  enum Class { kAllow = 0, kAsk = 1, kDeny = 2 };
  LateCounts Get(Class c) const;
  // The class of a decision: "ask", "deny", anything else "allow".
  static Class ClassOf(std::string_view decision);
  // "allow", "ask" or "deny".
  static std::string_view Name(Class c);

  // Counts one verdict write of an event whose hook waits for it: awaited,
  // and late when the write failed (kErrVerdictTruncated is no failure) or
  // took over 300 ms; a late ask or deny logs a warning. Events whose hook
  // does not wait count nothing.
  void RecordWrite(const std::optional<Error>& write_err, std::chrono::nanoseconds elapsed,
                   const hookwire::Event& evt, const hookwire::Verdict& sent);

 private:
  struct Counter {
    std::atomic<std::uint64_t> awaited{0};
    std::atomic<std::uint64_t> late{0};
  };
  Counter c_[3];
};

}  // namespace tovra::hooklistener
