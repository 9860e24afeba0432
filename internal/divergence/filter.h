// The first-sighting filter: before a finding or an evidence row leaves the
// host, its caller asks whether the same key was already seen within the
// filter's time to live; only a first sighting is sent. The map never holds
// more than its capacity: when it is full of live keys, a new key is let
// through without being recorded. Also the builder of unambiguous keys from
// several parts and the canonical form of a line-separated path set.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovra::divergence {

inline constexpr std::int64_t kEmitDedupCap = 4096;

class EmitDedup {
 public:
  explicit EmitDedup(std::chrono::nanoseconds ttl, std::int64_t cap = kEmitDedupCap) : ttl_(ttl), cap_(cap) {}
  // True for a first sighting (emit), false for a repeat. at is the
  // sighting's own time.
  bool FirstSighting(std::string_view key, std::chrono::system_clock::time_point at);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen_;
  std::chrono::nanoseconds ttl_;
  std::int64_t cap_;
};

// An absent filter answers true.
bool FirstSighting(EmitDedup* filter, std::string_view key, std::chrono::system_clock::time_point at);

// Each part as its byte length in decimal, ":" and the part.
std::string DedupKey(const std::vector<std::string_view>& parts);
// The lines in ascending byte order, joined by line feeds; fewer than two
// lines come back unchanged.
std::string CanonicalTaintSet(std::string_view set);

}  // namespace tovra::divergence
