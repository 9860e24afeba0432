// The first-order transition model of an agent's canonical actions, in 32
// fixed slots: how likely one action is to follow another, and how
// surprising the next one would be. Fixed 332-byte binary form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::behavioral {

struct MarkovTransition {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint16_t count = 0;  // 0: an empty slot
  bool operator==(const MarkovTransition&) const = default;
};

class MarkovChain {
 public:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kBinarySize = 332;

  void Record(std::string_view action);
  double Probability(std::string_view from, std::string_view to) const;
  // 0 during warm-up (fewer than 50 actions), else strictly between 0 and 1.
  double Surprise(std::string_view action) const;
  void Merge(const MarkovChain& other);
  std::string MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);

  const std::array<MarkovTransition, kSlots>& transitions() const { return transitions_; }
  std::uint64_t last_hash() const { return last_hash_; }
  std::uint32_t total_count() const { return total_count_; }
  bool operator==(const MarkovChain&) const = default;

  static std::size_t TransitionSlot(std::uint32_t from, std::uint32_t to) { return ((from >> 16) ^ to) & 31; }
  double TransitionProbability(std::uint32_t from, std::uint32_t to) const;

 private:
  void RecordTransition(std::uint32_t from, std::uint32_t to) { MergeTransition(from, to, 1); }
  void MergeTransition(std::uint32_t from, std::uint32_t to, std::uint16_t n);
  std::uint32_t SumFromCounts(std::uint32_t from) const;

  std::array<MarkovTransition, kSlots> transitions_{};
  std::uint64_t last_hash_ = 0;
  std::uint32_t total_count_ = 0;
};

}  // namespace tovra::behavioral
