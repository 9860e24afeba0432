#include "internal/behavioral/markov.h"

#include <algorithm>

#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/hash.h"

namespace tovra::behavioral {

void MarkovChain::Record(std::string_view action) {
  const std::uint64_t h = Hash64(action);
  if (total_count_ > 0) RecordTransition(static_cast<std::uint32_t>(last_hash_), static_cast<std::uint32_t>(h));
  last_hash_ = h;
  ++total_count_;
}

void MarkovChain::MergeTransition(std::uint32_t from, std::uint32_t to, std::uint16_t n) {
  const std::size_t s = TransitionSlot(from, to);
  MarkovTransition& slot = transitions_[s];
  if (slot.count == 0 || (slot.from == from && slot.to == to)) {
    slot.from = from;
    slot.to = to;
    slot.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{slot.count} + n, 65535));
    return;
  }
  std::size_t v = s;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (transitions_[i].count < transitions_[v].count) v = i;
  }
  transitions_[v] = MarkovTransition{from, to, n};
}

std::uint32_t MarkovChain::SumFromCounts(std::uint32_t from) const {
  std::uint32_t t = 0;
  for (const auto& tr : transitions_) {
    if (tr.from == from) t += tr.count;
  }
  return t;
}

double MarkovChain::TransitionProbability(std::uint32_t from, std::uint32_t to) const {
  const MarkovTransition& slot = transitions_[TransitionSlot(from, to)];
  const double c = (slot.from == from && slot.to == to) ? slot.count : 0;
  const double t = SumFromCounts(from);
  const double denom = t + 0.1 * kSlots;
  if (denom == 0) return 0;
  return (c + 0.1) / denom;
}

double MarkovChain::Probability(std::string_view from, std::string_view to) const {
  return TransitionProbability(static_cast<std::uint32_t>(Hash64(from)), static_cast<std::uint32_t>(Hash64(to)));
}

double MarkovChain::Surprise(std::string_view action) const {
  if (total_count_ < 50) return 0;
  return 1 - TransitionProbability(static_cast<std::uint32_t>(last_hash_), static_cast<std::uint32_t>(Hash64(action)));
}

void MarkovChain::Merge(const MarkovChain& other) {
  for (const auto& tr : other.transitions_) {
    if (tr.count != 0) MergeTransition(tr.from, tr.to, tr.count);
  }
  total_count_ += other.total_count_;
}

std::string MarkovChain::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  for (const auto& tr : transitions_) {
    bytes::PutLE(out, tr.from);
    bytes::PutLE(out, tr.to);
    bytes::PutLE(out, tr.count);
  }
  bytes::PutLE(out, last_hash_);
  bytes::PutLE(out, total_count_);
  return out;
}

Status MarkovChain::UnmarshalBinary(std::string_view data) {
  if (data.size() < kBinarySize) return Fail("behavioral: MarkovChain data too short");
  const unsigned char* p = bytes::U(data);
  for (std::size_t i = 0; i < kSlots; ++i) {
    transitions_[i].from = bytes::GetLE<std::uint32_t>(p + 10 * i);
    transitions_[i].to = bytes::GetLE<std::uint32_t>(p + 10 * i + 4);
    transitions_[i].count = bytes::GetLE<std::uint16_t>(p + 10 * i + 8);
  }
  last_hash_ = bytes::GetLE<std::uint64_t>(p + 320);
  total_count_ = bytes::GetLE<std::uint32_t>(p + 328);
  return {};
}

}  // namespace tovra::behavioral
