// A small HyperLogLog sketch of distinct items at precision 14 (16384
// registers) that starts sparse (only the registers in use, as index and
// value) and turns dense when the sparse list outgrows a quarter of the
// dense registers. Insert, merge, estimate and a binary form: a format
// version byte, the precision, a zero byte, a sparse flag, then either the
// sparse list (a 32-bit big-endian count, then per entry a 16-bit
// big-endian index and a value byte) or a 32-bit big-endian register count
// followed by one byte per register.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::behavioral {

class HyperLogLog {
 public:
  static constexpr std::uint8_t kPrecision = 14;
  static constexpr std::uint32_t kRegisters = 1U << kPrecision;

  void Insert(std::string_view item);
  std::uint64_t Estimate() const;
  // Register-wise maximum; both sketches have precision 14.
  Status Merge(const HyperLogLog& other);
  std::string MarshalBinary() const;
  static Result<HyperLogLog> UnmarshalBinary(std::string_view data);

  bool sparse() const { return dense_.empty(); }
  bool operator==(const HyperLogLog&) const = default;

 private:
  void Set(std::uint32_t index, std::uint8_t value);
  void ToDense();

  std::map<std::uint32_t, std::uint8_t> sparse_;
  std::vector<std::uint8_t> dense_;  // empty while sparse
};

}  // namespace tovra::behavioral
