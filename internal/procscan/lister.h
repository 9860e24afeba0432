// The process lister of the scanner: one pass over /proc reading only each
// process's stat record, and the classification of each process incarnation
// (pid, start, command name) kept while it lives, so a steady scan reads one
// file per process and a process's command line only once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/procscan/classify.h"
#include "internal/procscan/process_facts.h"
#include "internal/procscan/scanner.h"
#include "internal/procscan/script_rules.h"

namespace tovra::procscan {

// Entries of the full list and of the incarnation memo, at most.
inline constexpr std::size_t kListerCap = 131072;

// Reads one process's command line and executable (ReadProcessCommand).
using CommandReader = std::function<std::optional<ProcessCommand>(std::int64_t pid)>;

class ProcessLister {
 public:
  // Reads command lines with read (null: ReadProcessCommand) and classifies
  // through matcher (null: its own).
  explicit ProcessLister(std::shared_ptr<ScriptMatcher> matcher = nullptr, CommandReader read = nullptr);
  ProcessLister(const ProcessLister&) = delete;
  ProcessLister& operator=(const ProcessLister&) = delete;

  // One scan: every process in scope (self_pid and its ancestors are left
  // out of the agents, never of the full list), the agents among them
  // ("running" or "stopped"; zombies are not listed as agents).
  Scanner::Listing List(std::int64_t self_pid);

  // Incarnations remembered (for tests and benchmarks).
  std::size_t MemoSize() const { return memo_.size(); }
  // Command lines read so far (for tests and benchmarks).
  std::uint64_t Classified() const { return classified_; }

 private:
  struct Incarnation {
    std::uint64_t start_ticks = 0;
    std::string comm;
    std::optional<AgentClass> agent;
    std::string exe;
  };

  std::shared_ptr<ScriptMatcher> matcher_;
  CommandReader read_;
  std::unordered_map<int, Incarnation> memo_;
  std::uint64_t classified_ = 0;
};

}  // namespace tovra::procscan
