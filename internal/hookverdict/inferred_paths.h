// The paths the pack judge matches on: the hook program's inferred paths
// when it sent them, else the daemon's own inference from the frame. Every
// 32nd frame that carries hook-inferred paths is inferred again and the
// agreement counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::hookverdict {

class InferredPathsTally {
 public:
  // Counts one carried frame; due on the 32nd, 64th, ... of them.
  bool SampleDue();
  void Record(const std::string& key);
  // Always holds "inferred", "nothing_to_infer", "sample_agreed" and
  // "sample_divergent".
  std::map<std::string, std::uint64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t carried_ = 0;
  std::map<std::string, std::uint64_t> counts_;
};

// The daemon's own inference of a frame's paths.
std::vector<std::string> DaemonInferredPaths(const hookwire::Event& evt);

// inferredPathsFor; tally may be null (nothing counted, no sampling).
std::vector<std::string> InferredPathsFor(const hookwire::Event& evt, InferredPathsTally* tally);

}  // namespace tovra::hookverdict
