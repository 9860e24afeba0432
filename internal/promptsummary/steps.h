// The raw step list of a shell command for the approval prompt: each program
// invocation with its arguments as written, the context it runs in, the words
// that run it, its output redirections and what it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/promptsummary/analyse.h"

namespace tovra::promptsummary {

struct StepStdin {
  std::string note;               // empty when standard input is not redirected
  std::vector<std::string> hdoc;  // heredoc body lines
};

struct RawStep {
  std::int64_t count = 1;
  std::vector<std::string> words;
  std::vector<std::string> notes;  // outermost first
  std::string via;
  std::vector<std::string> writes;
  StepStdin reads;

  std::string Key() const;
};

struct StepsResult {
  std::vector<RawStep> steps;  // at most kMaxSteps
  std::int64_t more = 0;
  std::optional<RawStep> late;
  std::int64_t late_from = 0;
  bool functions = false, aliases = false, heredoc = false;
};

inline constexpr std::size_t kMaxSteps = 64;
inline constexpr int kMaxStepDepth = 16;
inline constexpr std::size_t kMaxStepAnalyses = 128;
inline constexpr std::chrono::milliseconds kStepsTimeout{50};

struct StepsAnswer {
  StepsResult result;
  bool ok = false;
};

// The walk of one command under the 50 ms limit; the needle (the text the
// rule matched, or empty) only picks the dropped step that becomes late.
StepsAnswer ShellSteps(std::string_view command, std::string_view needle,
                       std::chrono::nanoseconds timeout = kStepsTimeout);

// The walk itself on the calling thread; it stops with "not ok" once the
// steady clock passes deadline.
StepsAnswer WalkSteps(std::string_view command, std::string_view needle, const WordsAnalysis& analysis,
                      std::chrono::steady_clock::time_point deadline);

// The heredoc body's lines without its terminator line.
std::vector<std::string> HeredocBody(std::string_view body, std::string_view delimiter);

// The word's base name equals program ignoring case (a final ".exe" ignored).
bool ProgMatches(std::string_view word, std::string_view program);

}  // namespace tovra::promptsummary
