// Observed argument vectors on their way out of the host: bounded to a byte
// budget, masked with the argument-vector masker and stamped with labels that
// say whether masking happened or failed closed. Over-long vectors are cut,
// never refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/argvmask/masker.h"
#include "internal/daemon/classify_labels.h"

namespace tovra::daemon {

inline constexpr std::size_t kEgressArgvBudget = 16384;
inline constexpr std::size_t kEgressLineLimit = 4096;
inline constexpr std::size_t kEgressLineCut = 4082;
inline constexpr std::size_t kArgvLabelLimit = 16384;
inline constexpr std::string_view kTruncationMark = "\xE2\x80\xA6[truncated]";

struct EgressArgv {
  std::vector<std::string> args;  // masked arguments that fitted whole
  std::string joined;             // all masked arguments (a cut last one too), capped
  int masked = 0;
  bool failed_closed = false;

  void StampLabels(LabelMap& labels) const;
};

EgressArgv BuildEgressArgv(const argvmask::Masker& masker, const std::vector<std::string>& argv);

// text when at most 16384 bytes, else cut there and followed by the mark.
std::string CapArgvLabel(std::string_view text);

// The command actually observed by a divergence finding, masked: its
// argument vector when it has one, else its path field as a command line.
std::string MaskedActualCommand(const argvmask::Masker& masker, std::string_view actual_path,
                                const std::vector<std::string>& actual_argv);

}  // namespace tovra::daemon
